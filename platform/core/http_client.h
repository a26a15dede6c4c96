#pragma once
// The HTTP client of the lookup: one libcurl easy handle, reused for every download, with an
// in-memory cookie engine and no proxy, driven through the multi interface so that another
// thread can cut a transfer short at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct HttpLimits {
    // The connection must be made within this time.
    std::chrono::milliseconds connect{15000};
    // A download fails when no byte has arrived for this long.
    std::chrono::milliseconds idle{30000};
};

enum class HttpError {
    None,
    Cancelled,
    Resolve,
    Connect,
    Timeout,
    BadReply,  // garbage, headers cut off, an interim reply other than 100, a header too long
    Status,    // a reply that is not a success: 3xx, 4xx, 5xx, a Location header
    Transfer,  // the connection failed during the body
    Sink,      // the body could not be stored
    Setup,
};

struct HttpResult {
    bool ok = false;
    int status = 0;  // the last status line's code, 0 when no status line arrived
    HttpError error = HttpError::None;
};

class HttpClient {
public:
    // Receives the body of a successful reply as it arrives; false stops the download.
    using Sink = std::function<bool(const char* data, std::size_t size)>;

    explicit HttpClient(HttpLimits limits = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET of an http:// URL. Blocks until the reply has been read, has failed or Cancel was
    // called. Only the body of a 2xx reply without Location reaches the sink.
    HttpResult Get(const std::string& url, const Sink& sink);

    // From any thread: the running and every later Get fail at once with Cancelled.
    void Cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
