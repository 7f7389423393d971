// Makes the thumbnails of one JPEG file with the store's thumbnail maker, as an upload does:
// the file is read once, then `ROUNDS` calls each make every width from one decode. Prints the
// time of each call in milliseconds, then the peak resident memory of the process, and writes
// the thumbnails of the last call as OUT_PREFIX<width>.jpg.
// Usage: bench_thumbnail IN OUT_PREFIX WIDTHS QUALITY ROUNDS   (WIDTHS: "160,320,640")
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Thumbnails.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s IN OUT_PREFIX WIDTHS QUALITY ROUNDS\n", argv[0]);
    return 2;
  }
  std::ifstream In(argv[1], std::ios::binary);
  const std::string Jpeg((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<int> Widths;
  std::istringstream List(argv[3]);
  for (std::string Width; std::getline(List, Width, ',');) Widths.push_back(std::stoi(Width));
  const int Quality = std::stoi(argv[4]);
  const int Rounds = std::stoi(argv[5]);

  std::vector<std::string> Thumbnails;
  for (int Round = 0; Round < Rounds; ++Round) {
    const auto Start = std::chrono::steady_clock::now();
    Thumbnails = Photo::MakeThumbnails(Jpeg, Widths, Quality, 50'000'000);
    const std::chrono::duration<double, std::milli> Took = std::chrono::steady_clock::now() - Start;
    std::printf("call_ms %.3f\n", Took.count());
  }
  for (std::size_t Index = 0; Index < Thumbnails.size(); ++Index) {
    std::ofstream Out(argv[2] + std::to_string(Widths[Index]) + ".jpg", std::ios::binary);
    Out << Thumbnails[Index];
  }
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  std::printf("peak_rss_kib %ld\n", Usage.ru_maxrss);
  return 0;
}
