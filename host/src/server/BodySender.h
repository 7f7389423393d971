// Sends an answer's stream body once its header block is planned: a file with sendfile(2), its
// header ahead of it with MSG_MORE; a file that may stall a share at a time from the save pool;
// any other stream in blocks read from its position. One per session, held in it and reused for
// every answer. Runs on the session's loop, except the sendfile call of a pool share, while
// which the loop leaves the session alone.
#pragma once

#include <spdlog/spdlog.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/SysUtils.h"
#include "telemetry/LogText.h"

namespace QuarnelHost {

// `TOwner` is the session, called directly so that nothing here costs an indirection:
//   Socket(), Closed()         its non-blocking socket; whether it has been closed meanwhile
//   ArmWrite(), Disarm()       the write timeout before a wait on the client; none while away
//   SentAnswer()               the answer whose body this is
//   CountSent(ABytes)          body bytes that left
//   Finish(AComplete)          the body is out, or the connection failed
//   OnPool(ACall)              runs ACall on the save pool as a call away from the loop
//   Remote(), LoggedTarget()   for the log
//   shared_from_this()         every wait holds the session
template <class TOwner>
class TBodySender {
 public:
  // A body of `ALength` bytes from `AOffset` of the answer's stream follows; no body: 0.
  void Begin(std::int64_t ALength, std::int64_t AOffset) {
    FRemaining = ALength;
    FFileOffset = AOffset;
  }

  bool Done() const { return FRemaining == 0; }

  // The header block `AHead`, when a file follows it, goes out with MSG_MORE, so it leaves in
  // one segment with the file's first bytes rather than in a segment of its own; the socket is
  // rarely too full to take it at once, and then the file follows right away. Returns how much
  // of `AHead` left (0 without a file): the owner writes the rest, then calls `Send`.
  std::size_t LeadFile(TOwner& AOwner, std::string_view AHead) {
    if (FRemaining <= 0 || AOwner.SentAnswer().FileHandle < 0) return 0;
    const ssize_t Now = ::send(AOwner.Socket().native_handle(), AHead.data(), AHead.size(),
                               MSG_MORE | MSG_NOSIGNAL);
    const std::size_t Sent = Now > 0 ? static_cast<std::size_t>(Now) : 0;
    if (Sent == AHead.size()) SendFile(AOwner);
    return Sent;
  }

  // After the header: sends what is left of the body.
  void Send(TOwner& AOwner) {
    if (AOwner.SentAnswer().FileHandle >= 0)
      SendFile(AOwner);
    else
      CopyStream(AOwner);
  }

 private:
  // Largest block read from a stream that is not a file, and largest share of a file sent before
  // the session lets other work on its thread run.
  static constexpr std::size_t STREAM_BLOCK = 64 * 1024;
  static constexpr std::int64_t SENDFILE_TURN = 4 * 1024 * 1024;
  // Largest share of a file that may stall sent by one pool call, so that one download holds a
  // pool thread for a bounded while.
  static constexpr std::int64_t POOL_SHARE = 512 * 1024;

  // Sends the file with sendfile(2) from its descriptor; when the socket is full, waits until
  // it is writable again. A file that may stall is sent from the save pool instead.
  void SendFile(TOwner& AOwner) {
    if (AOwner.Closed()) return;  // a deadline closed it between two turns
    if (AOwner.SentAnswer().FileMayStall) return SendFileFromPool(AOwner);
    std::int64_t Turn = 0;
    while (FRemaining > 0) {
      if (Turn >= SENDFILE_TURN) {
        boost::asio::post(AOwner.Socket().get_executor(),
                          [this, Self = AOwner.shared_from_this()] { SendFile(*Self); });
        return;
      }
      off_t Offset = FFileOffset;
      const ssize_t Sent =
          ::sendfile(AOwner.Socket().native_handle(), AOwner.SentAnswer().FileHandle, &Offset,
                     static_cast<std::size_t>(std::min(FRemaining, SENDFILE_TURN)));
      if (Sent > 0) Turn += Sent;
      if (!FileSent(AOwner, Sent, Offset, Sent < 0 ? errno : 0)) return;
    }
    AOwner.Finish(true);
  }

  // Sends the next share of a file that may stall, at most `POOL_SHARE` bytes, from a pool
  // thread: a read that hangs there holds this answer and no other. The socket is non-blocking,
  // so the thread never waits on the client. Meanwhile the loop leaves the session alone, the
  // timer included: it must not close the socket under the thread.
  void SendFileFromPool(TOwner& AOwner) {
    AOwner.Disarm();
    AOwner.OnPool([this, Self = AOwner.shared_from_this()]() mutable {
      off_t Offset = FFileOffset;
      const ssize_t Sent =
          ::sendfile(Self->Socket().native_handle(), Self->SentAnswer().FileHandle, &Offset,
                     static_cast<std::size_t>(std::min(FRemaining, POOL_SHARE)));
      const int Error = Sent < 0 ? errno : 0;
      auto Loop = Self->Socket().get_executor();
      boost::asio::post(Loop, [this, Self = std::move(Self), Sent, Offset, Error] {
        if (Self->Closed() || !FileSent(*Self, Sent, Offset, Error)) return;
        if (FRemaining > 0) return SendFileFromPool(*Self);
        Self->Finish(true);
      });
    });
  }

  // Takes in what one sendfile call did, `ASent` bytes up to `AOffset` or the failure `AError`:
  // true when the next call may follow at once; otherwise the session waits for the socket or
  // has finished.
  bool FileSent(TOwner& AOwner, ssize_t ASent, off_t AOffset, int AError) {
    if (ASent > 0) {
      FFileOffset = AOffset;
      FRemaining -= ASent;
      AOwner.CountSent(static_cast<std::uint64_t>(ASent));
      return true;
    }
    if (ASent < 0 && AError == EINTR) return true;
    if (ASent < 0 && (AError == EAGAIN || AError == EWOULDBLOCK)) {
      AOwner.ArmWrite();
      AOwner.Socket().async_wait(
          boost::asio::socket_base::wait_write,
          [this, Self = AOwner.shared_from_this()](boost::beast::error_code AWaitError) {
            if (Self->Closed()) return;
            if (AWaitError) return Self->Finish(false);
            SendFile(*Self);
          });
      return false;
    }
    if (ASent == 0)
      spdlog::error("{}: the file of {} ended {} bytes short of its announced size",
                    AOwner.Remote(), EscapeForLog(AOwner.LoggedTarget()), FRemaining);
    else if (AError != EPIPE && AError != ECONNRESET)
      spdlog::error("{}: sendfile failed: {}", AOwner.Remote(), rtl::SysErrorMessage(AError));
    AOwner.Finish(false);
    return false;
  }

  // Sends a stream that is not a file in blocks read from its position.
  void CopyStream(TOwner& AOwner) {
    if (FRemaining == 0) return AOwner.Finish(true);
    FBlock.resize(STREAM_BLOCK);
    rtl::TStream& Stream = *AOwner.SentAnswer().Response->GetBody().GetStreamPtr();
    std::int64_t Want = std::min<std::int64_t>(FRemaining, STREAM_BLOCK);
    std::int64_t Got = 0;
    // The header is out already, so a failing stream can only end the connection.
    try {
      Got = Stream.Read(FBlock.data(), Want);
    } catch (const std::exception& E) {
      spdlog::error("{}: reading the answer of {} failed: {}", AOwner.Remote(),
                    EscapeForLog(AOwner.LoggedTarget()), EscapeForLog(E.what()));
      return AOwner.Finish(false);
    }
    if (Got <= 0) {
      spdlog::error("{}: the answer stream of {} ended {} bytes short of its size", AOwner.Remote(),
                    EscapeForLog(AOwner.LoggedTarget()), FRemaining);
      return AOwner.Finish(false);
    }
    AOwner.ArmWrite();
    boost::asio::async_write(AOwner.Socket(),
                             boost::asio::buffer(FBlock.data(), static_cast<std::size_t>(Got)),
                             [this, Self = AOwner.shared_from_this()](
                                 boost::beast::error_code AError, std::size_t ACount) {
                               if (Self->Closed()) return;
                               if (AError) return Self->Finish(false);
                               Self->CountSent(ACount);
                               FRemaining -= static_cast<std::int64_t>(ACount);
                               CopyStream(*Self);
                             });
  }

  std::vector<char> FBlock;  // of a stream that is not a file; its memory serves every answer
  std::int64_t FRemaining = 0;
  std::int64_t FFileOffset = 0;
};

}  // namespace QuarnelHost
