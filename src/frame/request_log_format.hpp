#pragma once
// The pieces of the request log line, kept free of I/O so they can be tested byte for byte.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::frame {

// Duration text: "0s", "999ns", "12.345µs", "1.5ms", "2.5s", "1m30s", "1h0m3s". No truncation here.
std::string formatLatency(std::chrono::nanoseconds latency);

// The path (with "?" and the query, when there is one) in double quotes with backslash escapes.
std::string quoteLogPath(std::string_view pathAndQuery);

// The client address of the request log. peerIp is the connection's peer address without port ("" when it
// cannot be read); an IPv4 peer (peerIsV4, or a v4-mapped IPv6 text) is believed when it forwards
// X-Forwarded-For or else X-Real-IP, provided every comma-separated item of the header is an IP address: the
// first item is then used as written. Otherwise the peer's address in its standard text form.
std::string clientAddress(std::string_view peerIp, bool peerIsV4, std::string_view xForwardedFor,
                          std::string_view xRealIp);

struct RequestLogFields {
    std::chrono::system_clock::time_point end;  // when the handler chain returned
    int status = 200;
    std::chrono::nanoseconds latency{0};  // untruncated; the line cuts it to whole seconds above a minute
    std::string clientAddress;
    std::string method;
    std::string path;      // decoded path
    std::string rawQuery;  // appended after "?" when not empty
    std::vector<std::string> privateErrors;
};

// The whole entry, ending with a newline, followed by one "Error #NN: text" line per private failure.
std::string formatRequestLogLine(const RequestLogFields& fields, bool colors);

// Whether the request log uses colours: standard output is a terminal and TERM is not "dumb". Decided at the
// first call and fixed from then on.
bool requestLogColours();

}  // namespace kestrum::frame
