#pragma once

#include <boost/beast/http/verb.hpp>
#include <ostream>

namespace tolvrane::http {

// Whether a request that failed on a reused connection before any byte of its
// answer arrived may go out once more on a new connection: only when the
// upstream cannot have acted on it (none of it was written), or when acting
// twice is the same as once and there is no body to send again (bodies are
// relayed as they come, never kept).
bool maySendAgain(boost::beast::http::verb method, bool anyByteWritten, bool hasBody);

}  // namespace tolvrane::http
