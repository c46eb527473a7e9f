/*
 * Prepares libcurl handles for GET requests that the caller then performs; local_get leaves
 * pointers to errbuf, the header list and cap in the handle, so all three must outlive the
 * transfer.
 */
#include "http.hpp"

#include <mutex>

namespace qm::common {

CurlHandle curl_handle() {
    // Concurrent first callers wait here until the global set-up is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return CurlHandle(curl_easy_init());
}

size_t count_header(char*, size_t size, size_t n, void* p) {
    auto* cap = static_cast<HeaderCap*>(p);
    cap->bytes += size * n;
    ++cap->lines;
    if (cap->bytes > LOCAL_MAX_HEADER_BYTES || cap->lines > LOCAL_MAX_HEADER_LINES) {
        // Returning 0 instead of size * n makes libcurl abort the transfer; over tells the caller
        // why. The totals are not reset here, so a reused cap carries earlier counts along.
        cap->over = true;
        return 0;
    }
    return size * n;
}

void local_get(CURL* h, const std::string& url, const std::string& host, const std::string& agent, CurlList& hdrs,
               char* errbuf, HeaderCap& cap) {
    curl_slist* l = nullptr;
    l = curl_slist_append(l, ("Host: " + host).c_str());
    l = curl_slist_append(l, ("User-Agent: " + agent).c_str());
    // A name without a value removes the Accept header libcurl would add.
    l = curl_slist_append(l, "Accept:");
    hdrs.reset(l);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, l);
    // An empty string also overrides the proxy environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &count_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &cap);
}

}  // namespace qm::common
