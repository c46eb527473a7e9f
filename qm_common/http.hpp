// The HTTP client's handles: the library set up once per process (its global
// set-up is not safe to run twice at once), and the settings of a request to
// one of this server's own websites by address.
#pragma once
#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "errors.hpp"

namespace qm::common {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// What the headers of one request's answers took so far. The client keeps
// every header line of a request (its interim answers' and its trailers too)
// until the request ends, and its own limit leaves trailers out: a website
// that sends trailer lines without end grew root's memory by about 1.5 GB in
// a probe's 10 s here. Past either cap the request ends as failed.
struct HeaderCap {
    std::size_t bytes = 0, lines = 0;
    bool over = false;
};
inline constexpr std::size_t LOCAL_MAX_HEADER_BYTES = 64 << 10;
inline constexpr std::size_t LOCAL_MAX_HEADER_LINES = 1000;
inline constexpr const char* HEADERS_TOO_LARGE = "the answer's headers are larger than 64 KiB or 1000 lines";

// The header callback local_get sets (data: a HeaderCap), for a caller's own
// callback to count through.
QM_API size_t count_header(char* line, size_t size, size_t n, void* cap);

// A fresh handle; null when the library cannot make one.
QM_API CurlHandle curl_handle();

// A plain GET of url (http or https) asking for the website `host` with the
// given user agent and no header of the client's own; no proxy, no redirect
// followed, no signals, HTTP/1.1. The certificate is not checked: the server's
// own nginx is asked by address, so it is the website's, not the address's,
// and an expired one still serves. Errors go to errbuf (CURL_ERROR_SIZE);
// hdrs keeps the header list alive for the request, cap counts the answer's
// headers (over: the request ended for them).
QM_API void local_get(CURL* h, const std::string& url, const std::string& host, const std::string& agent,
                      CurlList& hdrs, char* errbuf, HeaderCap& cap);

}  // namespace qm::common
