// A chunked request body for Beast's parser, appended to the request's memory stream as the
// parser decodes it. The session sets the stream into the message once the header is read,
// before any body byte arrives, and owns it. Beast's reader reports by error code, so a failure
// to grow the stream (memory running out) is kept here and answered by the session. Used by
// the session's thread only.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "rtl/Classes.h"

namespace QuarnelHost {

struct TStreamBody {
  struct value_type {
    rtl::TMemoryStream* Stream = nullptr;
    std::exception_ptr Failure;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& ABody) : FBody(ABody) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& AError) {
      AError = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& ABuffers, boost::beast::error_code& AError) {
      std::size_t Count = 0;
      AError = {};
      try {
        for (auto Buffer : boost::beast::buffers_range_ref(ABuffers)) {
          FBody.Stream->WriteBuffer(Buffer.data(), static_cast<std::int64_t>(Buffer.size()));
          Count += Buffer.size();
        }
      } catch (...) {
        FBody.Failure = std::current_exception();
        AError = make_error_code(boost::system::errc::not_enough_memory);
      }
      return Count;
    }

    void finish(boost::beast::error_code& AError) { AError = {}; }

   private:
    value_type& FBody;
  };
};

}  // namespace QuarnelHost
