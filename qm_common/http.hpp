// The HTTP client's handles: the library set up once per process (its global
// set-up is not safe to run twice at once), and the settings of a request to
// one of this server's own websites by address.
#pragma once
#include <curl/curl.h>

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

// A fresh handle; null when the library cannot make one.
QM_API CurlHandle curl_handle();

// A plain GET of url (http or https) asking for the website `host` with the
// given user agent and no header of the client's own; no proxy, no redirect
// followed, no signals, HTTP/1.1. The certificate is not checked: the server's
// own nginx is asked by address, so it is the website's, not the address's,
// and an expired one still serves. Errors go to errbuf (CURL_ERROR_SIZE);
// hdrs keeps the header list alive for the request.
QM_API void local_get(CURL* h, const std::string& url, const std::string& host, const std::string& agent,
                      CurlList& hdrs, char* errbuf);

}  // namespace qm::common
