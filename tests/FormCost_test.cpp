// What a crafted form costs the running host. Names chosen to collide under the unkeyed hashes
// that the decoder's tables used before they were keyed must cost what random names of the
// same shape cost (CPU time of the host's threads, read from /proc, compared as a ratio); any
// accepted body must peak within the memory budget of a single photo, 2.2 x the body + 32 MiB
// (VmHWM of a fresh host); and a body past a form limit gets the documented 413 after the raw
// copy is kept. Names colliding under a keyed hash cannot be made, so the collisions shown are
// those of the old hashes: they cost nothing extra once the tables are keyed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "support/HostProcess.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARNEL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUARNEL_SANITIZED 1
#endif

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string BOUNDARY = "Qx";
constexpr std::size_t MiB = 1024 * 1024;

// --- what /proc says of the host ---

// CPU time of all the host's threads so far, in nanoseconds.
std::uint64_t CpuNanoseconds(pid_t APid) {
  const std::string Tasks = "/proc/" + std::to_string(APid) + "/task";
  std::uint64_t Total = 0;
  for (const auto& Task : fs::directory_iterator(Tasks)) {
    std::ifstream In(Task.path() / "schedstat");
    std::uint64_t OnCpu = 0;
    if (In >> OnCpu) Total += OnCpu;
  }
  return Total;
}

// The peak resident set, in bytes.
std::uint64_t PeakBytes(pid_t APid) {
  std::ifstream In("/proc/" + std::to_string(APid) + "/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind("VmHWM:", 0) == 0) return std::stoull(Line.substr(6)) * 1024;
  throw std::runtime_error("no VmHWM in /proc/" + std::to_string(APid) + "/status");
}

// --- bodies ---

std::string Part(const std::string& AName, const std::string& AContent, bool AFile,
                 const std::string& AExtraHeader = "") {
  std::string P = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + AName + "\"";
  if (AFile) P += "; filename=\"f\"\r\nContent-Type: application/octet-stream";
  return P + "\r\n" + AExtraHeader + "\r\n" + AContent + "\r\n";
}

std::string Form(const std::vector<std::string>& ANames, bool AFiles) {
  std::string Body;
  for (const std::string& Name : ANames) Body += Part(Name, "v", AFiles);
  return Body + "--" + BOUNDARY + "--\r\n";
}

// The hash the string list's name index used before it was keyed: FNV-1a, then a 64-bit
// finaliser, of which the table took the low bits.
std::uint32_t FormerListHash(std::string_view AName) {
  std::uint64_t Hash = 0xCBF29CE484222325u;
  for (const char C : AName) {
    Hash ^= static_cast<unsigned char>(C);
    Hash *= 0x100000001B3u;
  }
  Hash ^= Hash >> 33;
  Hash *= 0xFF51AFD7ED558CCDu;
  Hash ^= Hash >> 33;
  return static_cast<std::uint32_t>(Hash);
}

std::string Base36(std::uint64_t ANumber, std::size_t AWidth) {
  static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string Text(AWidth, '0');
  for (std::size_t I = AWidth; I-- > 0; ANumber /= 36) Text[I] = DIGITS[ANumber % 36];
  return Text;
}

// `ACount` distinct names "t" + 7 base-36 digits whose former hash has its low 16 bits below
// 256: in any table of up to 65536 slots they all start probing in the first 256 slots, so
// under linear probing each new name walks the run of all the names before it.
std::vector<std::string> NamesCrowdingTheFormerList(std::size_t ACount) {
  std::vector<std::string> Names;
  for (std::uint64_t N = 0; Names.size() < ACount; ++N) {
    std::string Name = "t" + Base36(N, 7);
    if ((FormerListHash(Name) & 0xFFFF) < 256) Names.push_back(std::move(Name));
  }
  return Names;
}

// `ACount` distinct names of the same shape, at random.
std::vector<std::string> RandomNames(std::size_t ACount, char APrefix, std::size_t AWidth,
                                     unsigned ASeed) {
  std::mt19937_64 Random(ASeed);
  std::set<std::string> Seen;
  std::vector<std::string> Names;
  while (Names.size() < ACount) {
    std::string Name = APrefix + Base36(Random(), AWidth);
    if (Seen.insert(Name).second) Names.push_back(std::move(Name));
  }
  return Names;
}

// The standard library's string hash on 64-bit GNU systems (the unordered_map of the stream
// table used it): MurmurHash64A-like over 8-byte words under a fixed seed. Each word is
// mixed by an invertible map, so for a 16-byte name the second word that completes any first
// word to a chosen hash can be computed. Empty when the library hashes otherwise.
std::vector<std::string> NamesCollidingUnderStdHash(std::size_t ACount) {
  if (sizeof(std::size_t) != 8) return {};
  constexpr std::uint64_t MUL = 0xC6A4A7935BD1E995u;
  constexpr std::uint64_t SEED = 0xC70F6907u;
  auto Inverse = [](std::uint64_t A) {
    std::uint64_t X = A;  // Newton's iteration for the inverse modulo 2^64
    for (int I = 0; I < 6; ++I) X *= 2 - A * X;
    return X;
  };
  const std::uint64_t MUL_INVERSE = Inverse(MUL);
  auto ShiftMix = [](std::uint64_t V) { return V ^ (V >> 47); };  // its own inverse
  auto MixWord = [&](std::uint64_t W) { return ShiftMix(W * MUL) * MUL; };
  auto UnmixWord = [&](std::uint64_t D) { return ShiftMix(D * MUL_INVERSE) * MUL_INVERSE; };
  auto Word = [](const std::string& AText, std::size_t AAt) {
    std::uint64_t W;
    std::memcpy(&W, AText.data() + AAt, 8);
    return W;
  };
  // The state after both words that every name is to reach, taken from a first name.
  const std::uint64_t Start = SEED ^ (16 * MUL);
  const std::string First = "c0000000c0000000";
  const std::uint64_t Target =
      (((Start ^ MixWord(Word(First, 0))) * MUL) ^ MixWord(Word(First, 8))) * MUL;
  const std::size_t FirstHash = std::hash<std::string>()(First);
  std::vector<std::string> Names;
  for (std::uint64_t N = 1; Names.size() < ACount; ++N) {
    std::string Name = "c" + Base36(N, 7) + std::string(8, '\0');
    const std::uint64_t AfterFirst = (Start ^ MixWord(Word(Name, 0))) * MUL;
    const std::uint64_t Second = UnmixWord((Target * MUL_INVERSE) ^ AfterFirst);
    std::memcpy(Name.data() + 8, &Second, 8);
    // Bytes that a quoted parameter value carries as they are.
    if (std::any_of(Name.begin() + 8, Name.end(), [](char C) {
          const auto B = static_cast<unsigned char>(C);
          return B <= 0x20 || B == 0x7F || C == '"' || C == '\\';
        }))
      continue;
    if (std::hash<std::string>()(Name) != FirstHash) return {};
    Names.push_back(std::move(Name));
  }
  return Names;
}

// --- the host ---

struct TPosted {
  int Status;
  std::string Description;
};

TPosted Post(const THostProcess& AHost, const TTempDir& ADir, const std::string& AItem,
             const std::string& ABody) {
  WriteFile(ADir.File("body"), ABody);
  TCurlResult R = Curl({"--data-binary", "@" + ADir.File("body"), "-H",
                        "Content-Type: multipart/form-data; boundary=" + BOUNDARY,
                        AHost.Url() + "/images/" + AItem + "/photo"});
  TPosted Posted{R.Status, ""};
  if (R.Status >= 400) Posted.Description = nlohmann::json::parse(R.Body).value("description", "");
  return Posted;
}

void EmptyStore() {
  fs::remove_all(QUARNEL_TEST_STORE);
  fs::create_directories(QUARNEL_TEST_STORE);
}

// The host's CPU time for one POST of `ABody`, which must be accepted.
double CpuSeconds(THostProcess& AHost, const TTempDir& ADir, const std::string& ABody) {
  WriteFile(ADir.File("body"), ABody);
  const std::uint64_t Before = CpuNanoseconds(AHost.Pid());
  TCurlResult R = Curl({"--data-binary", "@" + ADir.File("body"), "-H",
                        "Content-Type: multipart/form-data; boundary=" + BOUNDARY,
                        AHost.Url() + "/images/cost/photo"});
  const std::uint64_t After = CpuNanoseconds(AHost.Pid());
  EXPECT_EQ(R.Status, 200) << R.Body;
  return static_cast<double>(After - Before) / 1e9;
}

TEST(FormCost, NamesCollidingUnderTheFormerUnkeyedHashesCostWhatRandomNamesCost) {
  EmptyStore();
  TTempDir Dir;
  THostProcess Host(
      {"--module", QUARNEL_TEST_MODULE_PATH, "--threads", "1", "--max-parts", "1000000"});
  struct TCase {
    const char* Label;
    std::vector<std::string> Crafted;
    std::vector<std::string> Random;
    bool Files;
  };
  std::vector<TCase> Cases;
  Cases.push_back({"text fields, names crowding the former list hash",
                   NamesCrowdingTheFormerList(40000), RandomNames(40000, 't', 7, 1), false});
  std::vector<std::string> Colliding = NamesCollidingUnderStdHash(20000);
  if (Colliding.empty())
    std::cout << "[ skipped  ] file names: this standard library hashes strings otherwise\n";
  else
    Cases.push_back({"file parts, names colliding under std::hash", std::move(Colliding),
                     RandomNames(20000, 'c', 15, 2), true});
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    const std::string Crafted = Form(Case.Crafted, Case.Files);
    const std::string Random = Form(Case.Random, Case.Files);
    // The random baseline at its dearest and the crafted body at its cheapest of two runs.
    const double RandomCpu = std::max(CpuSeconds(Host, Dir, Random), CpuSeconds(Host, Dir, Random));
    const double CraftedCpu =
        std::min(CpuSeconds(Host, Dir, Crafted), CpuSeconds(Host, Dir, Crafted));
    std::cout << "[ figures  ] " << Case.Label << ": " << Case.Crafted.size() << " parts, "
              << Crafted.size() << " bytes: crafted " << CraftedCpu << " s, random " << RandomCpu
              << " s of host CPU\n";
    EXPECT_LE(CraftedCpu, 3 * RandomCpu);
  }
  EXPECT_EQ(Host.Stop(), 0) << Host.Log();
  EmptyStore();
}

// Bodies of the memory table, each about `ASize` bytes.
std::string OnePhoto(std::size_t ASize) {
  return Part("photo", RandomBytes(ASize, 3), true) + "--" + BOUNDARY + "--\r\n";
}
std::string OneTextField(std::size_t ASize) {
  return Part("note", std::string(ASize, 'n'), false) + "--" + BOUNDARY + "--\r\n";
}
std::string ManyParts(std::size_t ACount, std::size_t ASize, bool AFiles) {
  std::string Body;
  for (std::size_t I = 0; I < ACount; ++I)
    Body += Part("p" + std::to_string(I), std::string(ASize / ACount, 'x'), AFiles);
  return Body + "--" + BOUNDARY + "--\r\n";
}
// `ACount` parts whose headers have `ALines` lines (the disposition and fillers) of `ABytes`
// bytes in all, each header line ended by CRLF and the empty line included.
std::string LargeHeaders(std::size_t ACount, std::size_t ALines, std::size_t ABytes) {
  const std::string Disposition = "Content-Disposition: form-data; name=\"h\"\r\n";
  std::string Filler;
  const std::size_t Fillers = ALines - 1;
  std::size_t Left = ABytes - Disposition.size() - 2;
  for (std::size_t I = 0; I < Fillers; ++I) {
    const std::size_t Size = Left / (Fillers - I);
    Filler += "X-F: " + std::string(Size - 7, 'f') + "\r\n";
    Left -= Size;
  }
  std::string Body;
  for (std::size_t I = 0; I < ACount; ++I)
    Body += "--" + BOUNDARY + "\r\n" + Disposition + Filler + "\r\nv\r\n";
  return Body + "--" + BOUNDARY + "--\r\n";
}
// File parts of one byte each, all named apart, in as few bytes as a part can take.
std::string OneByteParts(std::size_t ASize) {
  std::string Body;
  for (std::size_t I = 0; Body.size() < ASize - 100; ++I)
    Body += "--" + BOUNDARY + "\r\nContent-Disposition:form-data;name=" + Base36(I, 6) +
            ";filename=f\r\n\r\n1\r\n";
  return Body + "--" + BOUNDARY + "--\r\n";
}

TEST(FormCost, AnyAcceptedFormPeaksWithinTheBudgetOfAPhotoAndOneBeyondALimitIs413) {
  struct TCase {
    const char* Label;
    std::function<std::string()> Body;
    int Status;
    std::string Description;  // of a refusal
  };
  const TCase CASES[] = {
      {"single photo, 48 MiB", [] { return OnePhoto(48 * MiB); }, 200, ""},
      {"one text field, 48 MiB", [] { return OneTextField(48 * MiB); }, 200, ""},
      {"1000 text fields, 48 MiB", [] { return ManyParts(1000, 48 * MiB, false); }, 200, ""},
      {"1000 file parts, 48 MiB", [] { return ManyParts(1000, 48 * MiB, true); }, 200, ""},
      // One field past a power of two: the text list's buffer grows just after holding 512.
      {"513 text fields, 60 MiB", [] { return ManyParts(513, 60 * MiB, false); }, 200, ""},
      {"1000 parts with headers of 100 lines, 8192 bytes",
       [] { return LargeHeaders(1000, 100, 8192); }, 200, ""},
      {"one-byte file parts, 60 MiB", [] { return OneByteParts(60 * MiB); }, 413,
       "The form has more than 1000 parts"},
      {"a header of 101 lines", [] { return LargeHeaders(1, 101, 4000); }, 413,
       "A part of the multipart body has more than 100 header lines"},
      {"a header of 8193 bytes", [] { return LargeHeaders(1, 50, 8193); }, 413,
       "A part of the multipart body has a header larger than 8192 bytes"},
  };
  TTempDir Dir;
  for (const TCase& Case : CASES) {
    SCOPED_TRACE(Case.Label);
    EmptyStore();
    const std::string Body = Case.Body();
    // A fresh host for each body, so that its peak is this upload's alone.
    THostProcess Host({"--module", QUARNEL_TEST_MODULE_PATH, "--threads", "1"});
    const TPosted Posted = Post(Host, Dir, "cost", Body);
    const double Peak = static_cast<double>(PeakBytes(Host.Pid()));
    const double Budget = 2.2 * static_cast<double>(Body.size()) + 32.0 * MiB;
    EXPECT_EQ(Posted.Status, Case.Status);
    EXPECT_EQ(Posted.Description, Case.Description);
    // The raw copy is kept whether or not the form is taken.
    EXPECT_EQ(fs::file_size(std::string(QUARNEL_TEST_STORE) + "/raw_cost.jpg"), Body.size());
    std::cout << "[ figures  ] " << Case.Label << ": body " << Body.size() / 1024 << " KiB, peak "
              << static_cast<std::uint64_t>(Peak) / 1024 << " KiB ("
              << Peak / static_cast<double>(Body.size()) << " x body), budget "
              << static_cast<std::uint64_t>(Budget) / 1024 << " KiB, answer " << Posted.Status
              << "\n";
#ifndef QUARNEL_SANITIZED
    // The sanitizer's allocator keeps freed memory in quarantine: peaks say nothing there.
    EXPECT_LE(Peak, Budget);
#endif
    EXPECT_EQ(Host.Stop(), 0) << Host.Log();
  }
  EmptyStore();
}

}  // namespace
