/*
 * Checks, installs and reports the command-line tools that sites need: Composer, Node and git. The
 * checks answer with false or an empty string when a tool is missing. Installing Composer is the
 * one path that changes the disk and that throws: it fetches archive and checksum through
 * https_get, compares them in memory and replaces the phar only on a match. The libcurl callbacks
 * fill one Reply per request, from which https_get builds its result or its error.
 */
#include "toolchain.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs.hpp"
#include "http.hpp"
#include "paths.hpp"
#include "php.hpp"
#include "process.hpp"
#include "pytext.hpp"
#include "regex.hpp"
#include "run.hpp"
#include "safe_fs.hpp"
#include "state.hpp"
#include "util.hpp"

namespace qm::common {

// A cheap plausibility test that runs nothing: the file must be larger than 500000 bytes and have
// "php" within its first 64, as in a "#!/usr/bin/env php" line.
bool composer_ok() noexcept {
    Fd f(::open(paths().COMPOSER_PHAR.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return false;
    char head[64];
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::read(f.fd, head + got, sizeof head - got);
        // A read may return fewer bytes than asked or be interrupted, hence the loop. Any other
        // error ends it, and the bytes that did arrive are judged.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || st.st_size <= 500000) return false;
    return std::string_view(head, got).find("php") != std::string_view::npos;
}

std::string composer_version() {
    if (!composer_ok()) return "";
    auto tags = installed_php();
    if (tags.empty()) return "";
    // Matches both "Composer version 2.7.1" and "Composer 2.7.1", giving "2.7.1".
    static const qm::Regex re(R"(Composer (?:version )?(\d+\.\d+\.\d+))");
    try {
        std::string dir = ensure_wrappers(tags.back());
        RunOpts o;
        o.check = false;
        o.timeout = 60;
        // Composer needs a home folder, and the superuser variable keeps it from warning or asking
        // about running as root.
        o.env = Json{{"HOME", "/root"}, {"COMPOSER_ALLOW_SUPERUSER", "1"}, {"PATH", "/usr/bin:/bin"}};
        o.cwd = paths().BIN;  // a neutral folder: Composer reads composer.json from its cwd
        CommandResult r = run({dir + "/composer", "--version", "--no-ansi", "--no-plugins", "--no-scripts"}, o);
        auto m = re.find(r.out);
        return m ? m->str(1) : "";
    } catch (const std::exception&) {
        return "";
    }
}

namespace {

struct Reply {
    long status = 0;
    std::string reason, body;
};

size_t on_body(char* p, size_t size, size_t n, void* ud) {
    static_cast<Reply*>(ud)->body.append(p, size * n);
    // libcurl takes any count other than the one it passed as a write error and aborts the
    // transfer.
    return size * n;
}

// Keeps the reason phrase of the last status line (after redirects).
size_t on_header(char* p, size_t size, size_t n, void* ud) {
    std::string_view line(p, size * n);
    // "HTTP/1.1 404 Not Found" gives "Not Found", the text after the second space; without that
    // space the reason is empty. Each new status line overwrites the one before, so a redirect's
    // reason does not linger.
    if (line.substr(0, 5) == "HTTP/") {
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        std::string reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
        static_cast<Reply*>(ud)->reason = text::strip(reason);
    }
    return size * n;
}

// GET over HTTPS only (redirects too), peer and host verified.
std::string https_get(const std::string& url, long timeout, const std::string& ca_file) {
    CurlHandle c = curl_handle();
    if (!c) throw CommandError("<urlopen error cannot start the HTTP client>");
    Reply r;
    char errbuf[CURL_ERROR_SIZE] = "";
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // HTTP/2 has no reason phrase in its status, so on_header would have nothing to keep for the
    // error text.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quillmoor");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    CURLcode rc = curl_easy_perform(h);
    // A timeout has its own exception type, so callers can tell it from other transfer failures.
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("timed out");
    if (rc != CURLE_OK)
        throw CommandError(std::string("<urlopen error ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)) + ">");
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // libcurl reports a 404 as a successful transfer unless told otherwise, so the status is
    // checked here. After redirects it is that of the last response.
    if (r.status >= 400) throw CommandError("HTTP Error " + std::to_string(r.status) + ": " + r.reason);
    return std::move(r.body);
}

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr))
        throw CommandError("SHA-256 is not available");
    return hex_of(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

// Inside a test root (never in production) the suites point the download
// at a local HTTPS server with a CA of their own; verification stays on.
std::string composer_site() {
    if (!root().empty())
        if (const char* s = std::getenv("QM_COMPOSER_SITE")) return s;
    return COMPOSER_SITE;
}

void install_composer() {
    ensure_dirs();
    std::string site = composer_site(), ca;
    if (!root().empty())
        if (const char* c = std::getenv("QM_COMPOSER_CA")) ca = c;
    std::string archive = https_get(site + COMPOSER_PHAR_PATH, 120, ca);
    std::string sum = text::decode_utf8(https_get(site + COMPOSER_SUM_PATH, 30, ca));
    auto words = text::split_ws(sum);
    std::string expected = words.empty() ? "" : text::lower(words[0]);
    // An empty checksum reply is refused like a mismatch. The installed phar is still untouched at
    // this point.
    if (expected.empty() || sha256_hex(archive) != expected)
        throw CommandError("The Composer download did not match its checksum. Try again later.");
    replace_file(paths().COMPOSER_PHAR, archive, 0755);
}

std::string node_version() {
    std::vector<std::string> cands{rooted("/usr/bin/node"), rooted("/usr/local/bin/node")};
    const std::string base = rooted("/www/server/nodejs");
    std::vector<std::string> panel;
    if (DIR* d = ::opendir(base.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] == 'v') panel.push_back(base + "/" + e->d_name + "/bin/node");
        ::closedir(d);
    }
    // Reverse text order, so v22.1.0 is tried before v20.9.0. These come after the two system
    // paths, which win when they work.
    std::sort(panel.begin(), panel.end(), std::greater<>());
    cands.insert(cands.end(), panel.begin(), panel.end());
    for (const auto& c : cands) {
        if (!exists(c)) continue;
        RunOpts o;
        o.check = false;
        o.timeout = 20;
        CommandResult r = run({c, "--version"}, o);
        // A binary that exists but fails to run properly is passed over for the next candidate.
        if (r.code == 0) return text::strip(r.out);
    }
    return "";
}

bool git_ok() noexcept {
    try {
        // The path found is not needed: find_program throwing is the "no", and catching everything
        // keeps the noexcept promise.
        find_program("git", nullptr);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qm::common
