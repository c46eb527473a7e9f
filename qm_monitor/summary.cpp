#include "summary.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "issues.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "store.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::member;
using text::truthy;

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

std::string openssl_error(const char* what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

Json uptime_summary(const Json& sid) {
    Json u = rj(sid, "uptime.json", Json{{"checks", Json::array()}, {"state", "unknown"}});
    if (!u.is_object()) u = Json::object();
    Json checks = member(u, "checks");
    if (!checks.is_array()) checks = Json::array();
    Json percent = nullptr, avg = nullptr;
    if (!checks.empty()) {
        double ok = 0, ms = 0;
        long long good = 0;
        for (const Json& c : checks) {
            const Json& flag = c.is_array() && c.size() > 1 ? c[1] : Json();
            if (flag.is_number()) ok += flag.get<double>();
            if (truthy(flag)) {
                ++good;
                if (c.size() > 2 && c[2].is_number()) ms += c[2].get<double>();
            }
        }
        percent = text::round_to(100.0 * ok / (double)checks.size(), 2);
        if (good) avg = (long long)std::floor(ms / (double)good);
    }
    Json last120 = Json::array();
    for (std::size_t i = checks.size() > 120 ? checks.size() - 120 : 0; i < checks.size(); ++i)
        last120.push_back(checks[i]);
    const Json& state = member(u, "state");
    const Json& since = member(u, "since");
    return Json{{"state", u.contains("state") ? state : Json("unknown")},
                {"since", u.contains("since") ? since : Json(0)},
                {"last", member(u, "last")},
                {"percent_24h", percent},
                {"avg_ms", avg},
                {"checks", last120}};
}

Json ssl_info(const Json& site) {
    const std::string path = C::paths().PANEL + "/vhost/cert/" + text::text_of(member(site, "name")) + "/fullchain.pem";
    if (!C::exists(path)) return nullptr;
    try {
        const std::string pem = C::read_file(path);
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
        if (!bio) throw std::runtime_error("out of memory");
        std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) throw std::runtime_error(openssl_error("no certificate in the file"));
        const ASN1_TIME* na = X509_get0_notAfter(cert.get());
        struct tm tm {};
        if (!na || !ASN1_TIME_to_tm(na, &tm)) throw std::runtime_error("the certificate has no valid expiry time");
        const long long expires = (long long)timegm(&tm);
        std::string issuer;
        if (std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem())); out) {
            if (X509_NAME_print_ex(out.get(), X509_get_issuer_name(cert.get()), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
                char* p = nullptr;
                const long n = BIO_get_mem_data(out.get(), &p);
                if (n > 0 && p) issuer.assign(p, (std::size_t)n);
            }
        }
        issuer = text::decode_utf8(issuer);
        using namespace std::chrono;
        const double now = duration<double>(system_clock::now().time_since_epoch()).count();
        const long long days = (long long)std::floor(((double)expires - now) / 86400.0);
        return Json{{"expires", expires}, {"days", days}, {"issuer", text::slice(issuer, 0, 120)}};
    } catch (const std::exception& e) {
        return Json{{"error", text::slice(e.what(), 0, 200)}};
    }
}

Json audit_result(const Json& sid) { return rj(sid, "audit.json", nullptr); }

Json summary(const Json& sid, const Json& site) {
    const Json ssl = rj(sid, "ssl.json", Json::object());
    const Json audit = audit_result(sid);
    Json out = Json::object();
    out["uptime"] = uptime_summary(sid);
    out["ssl"] = truthy(ssl) ? member(ssl, "info") : ssl_info(site);
    out["issues_open"] = (long long)issues(sid, std::string("open")).size();
    if (!truthy(audit)) {
        out["audit"] = nullptr;
    } else {
        const Json& adv = member(audit, "advisories");
        out["audit"] = Json{{"at", member(audit, "at")},
                            {"count", adv.is_array() ? (long long)adv.size() : 0LL},
                            {"error", member(audit, "error")}};
    }
    return out;
}

}  // namespace qm::monitor
