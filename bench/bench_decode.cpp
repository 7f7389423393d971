// Throughput of the form-data decoder (`DecodeParamsAndStream`) on three body shapes, each at
// one and at eight times its base size, beside the memcpy bandwidth of the same sizes. The body
// is an `rtl::TMemoryStream`, as the host hands it over; every iteration decodes it whole into
// fresh outputs. Reported as bytes_per_second of body.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "REST.Utils.h"

namespace {

const std::string BOUNDARY = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
const std::string CONTENT_TYPE = "multipart/form-data; boundary=" + BOUNDARY;
constexpr std::size_t MB = 1000 * 1000;

std::string Part(const std::string& ADisposition, const std::string& AContent) {
  return "--" + BOUNDARY + "\r\nContent-Disposition: " + ADisposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + AContent + "\r\n";
}

std::string Close() { return "--" + BOUNDARY + "--\r\n"; }

// One photo part of `ASize` random bytes beside a small text field.
std::string PhotoBody(std::size_t ASize) {
  std::mt19937_64 Random(42);
  std::string Photo(ASize, '\0');
  for (std::size_t I = 0; I + 8 <= ASize; I += 8) {
    const std::uint64_t Word = Random();
    std::memcpy(&Photo[I], &Word, 8);
  }
  return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHoliday\r\n" +
         Part("form-data; name=\"photo\"; filename=\"photo.jpg\"", Photo) + Close();
}

// `ACount` text fields named "field00000"... with values of about 100 bytes.
std::string FieldsBody(std::size_t ACount) {
  std::string Body;
  const std::string Value(96, 'v');
  char Name[32];
  for (std::size_t I = 0; I < ACount; ++I) {
    std::snprintf(Name, sizeof Name, "field%05zu", I);
    Body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + Name + "\"\r\n\r\n" +
            Value + std::to_string(I % 1000) + "\r\n";
  }
  return Body + Close();
}

// One file part of about `ASize` bytes made only of lines that almost delimit it: "--" with every
// proper prefix of the boundary, bare "--" lines and empty lines.
std::string NearDelimiterBody(std::size_t ASize) {
  std::string Content;
  while (Content.size() < ASize) {
    for (std::size_t I = 0; I < BOUNDARY.size(); ++I)
      Content += "--" + BOUNDARY.substr(0, I) + "\r\n";
    Content += "--\r\n\r\n";
  }
  return Part("form-data; name=\"photo\"; filename=\"near.bin\"", Content) + Close();
}

// Bodies are built once per shape and size, outside the timing.
rtl::TMemoryStream& Body(int AShape, std::int64_t AScale) {
  static std::map<std::pair<int, std::int64_t>, std::unique_ptr<rtl::TMemoryStream>> Bodies;
  auto& Stream = Bodies[{AShape, AScale}];
  if (!Stream) {
    const std::size_t Scale = static_cast<std::size_t>(AScale);
    const std::string Text = AShape == 0   ? PhotoBody(10 * MB * Scale)
                             : AShape == 1 ? FieldsBody(10000 * Scale)
                                           : NearDelimiterBody(10 * MB * Scale);
    Stream = std::make_unique<rtl::TMemoryStream>();
    Stream->WriteBuffer(Text.data(), static_cast<std::int64_t>(Text.size()));
  }
  return *Stream;
}

void Decode(benchmark::State& AState, int AShape) {
  rtl::TMemoryStream& Stream = Body(AShape, AState.range(0));
  for (auto _ : AState) {
    Stream.SetPosition(0);
    rtl::TStringList Params;
    REST::Utils::TStreamParams StreamParams;
    REST::Utils::DecodeParamsAndStream(Stream, CONTENT_TYPE, Params, StreamParams);
    benchmark::DoNotOptimize(static_cast<rtl::TStream*>(StreamParams.Streams["photo"]));
    benchmark::ClobberMemory();
  }
  AState.SetBytesProcessed(AState.iterations() * Stream.GetSize());
}

void BM_DecodePhoto(benchmark::State& AState) { Decode(AState, 0); }
void BM_DecodeTextFields(benchmark::State& AState) { Decode(AState, 1); }
void BM_DecodeNearDelimiters(benchmark::State& AState) { Decode(AState, 2); }

// The memory bandwidth the decoder is measured against: one copy of the photo body's size into
// a buffer that is already mapped.
void BM_Memcpy(benchmark::State& AState) {
  rtl::TMemoryStream& Source = Body(0, AState.range(0));
  const std::size_t Size = static_cast<std::size_t>(Source.GetSize());
  auto Target = std::make_unique<char[]>(Size);
  for (auto _ : AState) {
    std::memcpy(Target.get(), Source.Memory(), Size);
    benchmark::DoNotOptimize(Target.get());
    benchmark::ClobberMemory();
  }
  AState.SetBytesProcessed(AState.iterations() * static_cast<std::int64_t>(Size));
}

// The same copy into a block allocated for it and freed after, as the decoder's copy of a file
// part is: this pays whatever the allocator and the kernel charge for fresh memory.
void BM_MemcpyNewBlock(benchmark::State& AState) {
  rtl::TMemoryStream& Source = Body(0, AState.range(0));
  const std::size_t Size = static_cast<std::size_t>(Source.GetSize());
  for (auto _ : AState) {
    std::unique_ptr<char, decltype(&std::free)> Target(static_cast<char*>(std::malloc(Size)),
                                                       &std::free);
    std::memcpy(Target.get(), Source.Memory(), Size);
    benchmark::DoNotOptimize(Target.get());
    benchmark::ClobberMemory();
  }
  AState.SetBytesProcessed(AState.iterations() * static_cast<std::int64_t>(Size));
}

BENCHMARK(BM_Memcpy)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyNewBlock)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePhoto)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTextFields)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNearDelimiters)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
