// The MIME multipart part decoder: framing, header blocks and part classes.
#include "mime/MessageCoderMIME.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Delimiter.h"
#include "HeaderText.h"
#include "SourceWindow.h"
#include "mime/HeaderList.h"
#include "mime/HeaderParams.h"

namespace mime {

namespace {

// Finds the next delimiter line in `AWindow`, reading on as needed; the content before it goes
// to `ADestination` when one is given. False when the source ends first.
bool SeekDelimiter(const TDelimiterFinder& AFinder, TSourceWindow& AWindow,
                   rtl::TStream* ADestination, TDelimiterMatch& AMatch) {
  auto Deliver = [&](std::size_t ACount) {
    if (ADestination != nullptr && ACount != 0)
      ADestination->WriteBuffer(AWindow.Data(), static_cast<std::int64_t>(ACount));
  };
  // Content is searched and delivered a slice at a time, so that the copy reads bytes the
  // search has just brought into the cache instead of reading the body from memory twice.
  constexpr std::size_t SLICE = 256 * 1024;
  std::size_t Slice = ADestination != nullptr ? SLICE : SIZE_MAX;
  for (;;) {
    const std::size_t Limit = std::min(AWindow.Size(), Slice);
    const bool Whole = Limit == AWindow.Size();
    std::size_t Resume = 0;
    const TDelimiterSearch Result = AFinder.Find(AWindow.Data(), Limit, 0, !AWindow.HasDropped(),
                                                 Whole && AWindow.AtEnd(), AMatch, Resume);
    if (Result == TDelimiterSearch::dsFound) {
      Deliver(AMatch.Start);
      return true;
    }
    if (Result == TDelimiterSearch::dsNone) {
      if (Whole && AWindow.AtEnd()) return false;
      Resume = Limit;
    }
    if (Resume == 0 && !Whole) {
      // A delimiter candidate (with its padding) longer than a slice: decide it on the whole.
      Slice = SIZE_MAX;
      continue;
    }
    // Nothing before `Resume` can belong to a delimiter: it is content, done with.
    Deliver(Resume);
    AWindow.Drop(Resume);
    if (Whole) AWindow.Fill();
  }
}

// Where the fields that classify a part stand in its header list: the first of each name, or -1.
struct TClassFields {
  int ContentType = -1;
  int Disposition = -1;
};

// Fills `AFields` with the fields of the header block `ABlock` (its lines, each with its CRLF) as
// "Name=value" entries: continuation lines joined, white space around each value removed. Notes
// on the way where the fields that classify the part went.
TClassFields ParseFields(std::string_view ABlock, THeaderList& AFields) {
  TClassFields Class;
  auto Note = [&AFields](int& AIndex, std::string_view AName, std::string_view AWanted) {
    if (AIndex < 0 && rtl::SameText(AName, AWanted)) AIndex = AFields.GetCount() - 1;
  };
  auto NextLine = [&ABlock] {
    const std::size_t Eol = FindCRLF(ABlock, 0);
    const std::string_view Line = ABlock.substr(0, Eol);
    ABlock.remove_prefix(Eol == std::string_view::npos ? ABlock.size() : Eol + 2);
    return Line;
  };
  auto IsContinuation = [&ABlock] { return !ABlock.empty() && IsPadding(ABlock.front()); };
  while (!ABlock.empty()) {
    const std::string_view Line = NextLine();
    // The first ":" ends the name; an "=" before it puts the line out, as does no ":" at all.
    const std::size_t Colon = FindEither(Line.data(), 0, Line.size(), ':', '=');
    const std::string_view Name = rtl::TrimView(Line.substr(0, Colon));
    if (Colon == Line.size() || Line[Colon] == '=' || Name.empty() || IsPadding(Line.front())) {
      while (IsContinuation()) NextLine();
      continue;
    }
    std::string_view Value = Line.substr(Colon + 1);
    std::string Folded;
    if (IsContinuation()) {
      Folded = Value;
      while (IsContinuation()) Folded += NextLine();
      Value = Folded;
    }
    AFields.AddField(Name, rtl::TrimView(Value));
    Note(Class.ContentType, Name, "Content-Type");
    Note(Class.Disposition, Name, "Content-Disposition");
  }
  return Class;
}

}  // namespace

TMessageDecoderMIME::TMessageDecoderMIME() = default;

void TMessageDecoderMIME::SetMIMEBoundary(std::string_view AValue) {
  static_assert(sizeof FPattern == 4 + TDelimiterFinder::MAX_BOUNDARY);
  if (AValue == GetMIMEBoundary()) return;
  FValidBoundary = TDelimiterFinder::IsValidBoundary(AValue);
  if (!FValidBoundary) {
    FInvalidBoundary = AValue;
    return;
  }
  std::memcpy(FPattern + 4, AValue.data(), AValue.size());
  FPatternSize = static_cast<std::uint8_t>(4 + AValue.size());
  FInvalidBoundary.clear();
}

void TMessageDecoderMIME::SetHeaderLimits(std::size_t AMaxLines, std::size_t AMaxBytes) {
  FMaxHeaderLines = AMaxLines;
  FMaxHeaderBytes = AMaxBytes;
}

TMessageDecoderMIME::~TMessageDecoderMIME() = default;

rtl::TStream& TMessageDecoderMIME::Source() const {
  if (GetSourceStream() == nullptr)
    throw std::logic_error("TMessageDecoderMIME: no source stream has been set");
  return *GetSourceStream();
}

void TMessageDecoderMIME::CheckAndSetType(std::string_view AContentType,
                                          std::string_view ADisposition) {
  // The end of the message is no class of header values: it stays.
  if (FState == TState::dsEnded) return;
  const std::string_view MediaType = ValueType(AContentType);
  TMessageCoderPartType Type;
  if (rtl::StartsText(MediaType, "multipart/")) {
    Type = TMessageCoderPartType::ptIgnore;
  } else if (!rtl::TrimView(ADisposition).empty()) {
    Type = HasFileNameParam(ADisposition) ? TMessageCoderPartType::ptAttachment
                                          : TMessageCoderPartType::ptText;
  } else if (MediaType.empty() || rtl::StartsText(MediaType, "text/")) {
    Type = TMessageCoderPartType::ptText;
  } else {
    Type = TMessageCoderPartType::ptIgnore;
  }
  SetPartType(Type);
}

void TMessageDecoderMIME::ReadHeader() {
  if (FState == TState::dsBodyRead)
    throw std::logic_error(
        "TMessageDecoderMIME::ReadHeader: the part has been read; the next one belongs to the "
        "decoder that ReadBody handed back");
  rtl::TStream& Stream = Source();
  GetHeaders().Clear();
  auto EndOfMessage = [this] {
    SetPartType(TMessageCoderPartType::ptEOF);
    FState = TState::dsEnded;
  };
  if (FState == TState::dsEnded) return;
  if (!FValidBoundary) return EndOfMessage();

  const TDelimiterFinder Finder(Pattern());
  TSourceWindow Window(Stream);
  if (FState != TState::dsAtHeader) {
    TDelimiterMatch Match;
    if (!SeekDelimiter(Finder, Window, nullptr, Match)) {
      Window.Release(Window.Size());
      return EndOfMessage();
    }
    if (Match.Close) {
      Window.Release(Match.End);
      return EndOfMessage();
    }
    Window.Drop(Match.End);
  }

  // The header block ends at an empty line, or at a delimiter line when the part has no body.
  std::size_t LineStart = 0;
  std::size_t Scan = 0;
  std::size_t BlockEnd = 0;
  std::size_t BodyStart = 0;
  std::size_t Lines = 0;
  auto TooLarge = [this] {
    throw rtl::ELimitExceeded("A part of the multipart body has a header larger than " +
                              std::to_string(FMaxHeaderBytes) + " bytes");
  };
  for (;;) {
    const char* Data = Window.Data();
    const std::size_t Size = Window.Size();
    std::size_t Eol = std::string_view::npos;
    while (Scan < Size) {
      const std::size_t Cr = FindCR(Data, Scan, Size);
      Scan = Cr;
      // No CR, or one whose LF is yet to be read.
      if (Cr + 1 >= Size) break;
      if (Data[Cr + 1] == '\n') {
        Eol = Cr;
        break;
      }
      Scan = Cr + 1;
    }
    if (Eol == std::string_view::npos) {
      if (Window.AtEnd()) {
        if (Finder.IsDelimiterLine({Data + LineStart, Size - LineStart}, true)) {
          if (Size > FMaxHeaderBytes) TooLarge();
          BlockEnd = BodyStart = LineStart;
          break;
        }
        throw EMIMEFormatError(
            "Malformed multipart body: it ends inside the header block of a part");
      }
      // The line in progress ends past `Size`.
      if (Size >= FMaxHeaderBytes) TooLarge();
      Window.Fill();
      continue;
    }
    if (Eol + 2 > FMaxHeaderBytes) TooLarge();
    const std::string_view Line(Data + LineStart, Eol - LineStart);
    if (Line.empty()) {
      BlockEnd = LineStart;
      BodyStart = Eol + 2;
      break;
    }
    if (Finder.IsDelimiterLine(Line, false)) {
      BlockEnd = BodyStart = LineStart;
      break;
    }
    if (++Lines > FMaxHeaderLines)
      throw rtl::ELimitExceeded("A part of the multipart body has more than " +
                                std::to_string(FMaxHeaderLines) + " header lines");
    LineStart = Scan = Eol + 2;
  }
  const TClassFields Class = ParseFields({Window.Data(), BlockEnd}, Fields());
  Window.Release(BodyStart);
  CheckAndSetType(Fields().ValueAt(Class.ContentType), Fields().ValueAt(Class.Disposition));
  FState = TState::dsInBody;
}

std::unique_ptr<TMessageDecoder> TMessageDecoderMIME::ReadBody(rtl::TStream& ADestination,
                                                               bool& AMsgEnd) {
  if (FState == TState::dsEnded) {
    AMsgEnd = true;
    return nullptr;
  }
  if (FState != TState::dsInBody)
    throw std::logic_error(FState == TState::dsBodyRead
                               ? "TMessageDecoderMIME::ReadBody: the body has been read already"
                               : "TMessageDecoderMIME::ReadBody: no header has been read yet");
  TSourceWindow Window(Source());
  TDelimiterMatch Match;
  if (!FValidBoundary || !SeekDelimiter(TDelimiterFinder(Pattern()), Window, &ADestination, Match))
    throw EMIMEFormatError(
        "Malformed multipart body: it ends inside a part, before a delimiter line closes it");
  Window.Release(Match.End);
  FState = TState::dsBodyRead;
  AMsgEnd = Match.Close;
  if (Match.Close) return nullptr;

  auto Next = std::make_unique<TMessageDecoderMIME>();
  std::memcpy(Next->FPattern, FPattern, FPatternSize);
  Next->FPatternSize = FPatternSize;
  Next->FValidBoundary = FValidBoundary;
  Next->FMaxHeaderLines = FMaxHeaderLines;
  Next->FMaxHeaderBytes = FMaxHeaderBytes;
  Next->FState = TState::dsAtHeader;
  Next->SetSourceStream(GetSourceStream());
  Next->SetFreeSourceStream(GetFreeSourceStream());
  SetFreeSourceStream(false);
  return Next;
}

}  // namespace mime
