/*
 * Turns a website's certificate file into the few facts the monitor keeps: expiry time, whole days
 * left and issuer text. ssl_tick gets them from ssl_info, stores them as the app's ssl.json and
 * then hands alert_once either the expiry warning or the renewal notice. The issuer text is built
 * one name entry at a time and joined in reverse order. The helpers report damage by throwing: a
 * bad issuer only leaves that text empty, while other failures inside ssl_info's try block become
 * an "error" result.
 */
#include "certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "alerts.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "store.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::member;
using text::text_of;

namespace {

// Deleters for unique_ptr, so the OpenSSL objects are freed on a throw as well as on a normal
// return.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Takes the oldest error of the thread's OpenSSL queue and empties the rest, so a later failure
// can't report a leftover. With an empty queue the caller's own words are used.
std::string openssl_error(const char* what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The attribute types with a name of their own in RFC 4514; every other
// type is written as its dotted OID.
const char* short_name(int nid) {
    switch (nid) {
        case NID_commonName: return "CN";
        case NID_localityName: return "L";
        case NID_stateOrProvinceName: return "ST";
        case NID_organizationName: return "O";
        case NID_organizationalUnitName: return "OU";
        case NID_countryName: return "C";
        case NID_streetAddress: return "STREET";
        case NID_domainComponent: return "DC";
        case NID_userId: return "UID";
        default: return nullptr;
    }
}

// The string types that attribute converts to UTF-8; a value of another type is written as hex.
bool is_text_type(int t) {
    switch (t) {
        case V_ASN1_UTF8STRING: case V_ASN1_PRINTABLESTRING: case V_ASN1_IA5STRING: case V_ASN1_T61STRING:
        case V_ASN1_BMPSTRING: case V_ASN1_UNIVERSALSTRING: case V_ASN1_VISIBLESTRING: case V_ASN1_NUMERICSTRING:
            return true;
        default: return false;
    }
}

// RFC 4514 section 2.4: the characters that must be escaped, a leading "#"
// or blank, a trailing blank, and NUL as a hex pair.
std::string escape_value(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '\0') {
            out += "\\00";
            continue;
        }
        const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\';
        const bool edge = (i == 0 && (c == '#' || c == ' ')) || (i + 1 == v.size() && c == ' ');
        if (special || edge) out += '\\';
        out += c;
    }
    return out;
}

// "#" and the hex of tag, length and content: an octet string (type 4) of the bytes 01 02 gives
// "#04020102".
std::string hex_value(const ASN1_STRING* s) {
    static const char* hex = "0123456789ABCDEF";
    const int type = ASN1_STRING_type(s);
    const int n = ASN1_STRING_length(s);
    const unsigned char* p = ASN1_STRING_get0_data(s);
    std::string der;
    der += (char)(type & 0x1f);
    if (n < 128) {
        der += (char)n;
    } else {
        // From 128 bytes on, the first length byte is 0x80 plus the number of length bytes, which
        // follow highest first: 300 is written 82 01 2C.
        std::string len;
        for (int m = n; m > 0; m >>= 8) len.insert(len.begin(), (char)(m & 0xff));
        der += (char)(0x80 | len.size());
        der += len;
    }
    der.append(reinterpret_cast<const char*>(p), (std::size_t)n);
    std::string out = "#";
    for (unsigned char b : der) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string attribute(const X509_NAME_ENTRY* e) {
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    if (!obj || !data) throw std::runtime_error("damaged name");
    std::string out;
    if (const char* sn = short_name(OBJ_obj2nid(obj))) {
        out = sn;
    } else {
        char oid[128];
        // The last argument asks for the dotted form even where OpenSSL knows a name. The result
        // is the full length needed, so one of 128 or more means the text was cut.
        const int len = OBJ_obj2txt(oid, sizeof oid, obj, 1);
        if (len <= 0 || len >= (int)sizeof oid) throw std::runtime_error("damaged name");
        out = oid;
    }
    out += '=';
    if (!is_text_type(ASN1_STRING_type(data))) return out + hex_value(data);
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the buffer, so it is copied and then released with OPENSSL_free.
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) throw std::runtime_error("damaged name");
    std::string v(reinterpret_cast<char*>(utf8), (std::size_t)len);
    OPENSSL_free(utf8);
    return out + escape_value(text::decode_utf8(v));
}

// The issuer as RFC 4514 text: relative names from the last to the first,
// the values of a multi-valued one joined by "+" in their stored order.
std::string rfc4514_text(const X509_NAME* name) {
    std::vector<std::string> rdns;
    // Entries with the same set number form one relative name; -1 matches no entry. C=US, O=X,
    // CN=Y in sets 0, 1, 2 gives "CN=Y,O=X,C=US"; with O and CN sharing a set it is
    // "O=X+CN=Y,C=US".
    int set = -1;
    for (int i = 0, n = X509_NAME_entry_count(name); i < n; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const int s = X509_NAME_ENTRY_set(e);
        if (rdns.empty() || s != set) rdns.emplace_back();
        else rdns.back() += "+";
        set = s;
        rdns.back() += attribute(e);
    }
    std::string out;
    for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) out += (out.empty() ? "" : ",") + *it;
    return out;
}

}  // namespace

// Null when there is no certificate file, else {expires, days, issuer} or {error}.
Json ssl_info(const Json& site) {
    const std::string path = C::paths().PANEL + "/vhost/cert/" + text_of(member(site, "name")) + "/fullchain.pem";
    if (!C::exists(path)) return nullptr;
    try {
        const std::string pem = C::read_file(path);
        // The BIO reads pem's bytes in place, so pem must outlive it and stay unchanged.
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
        if (!bio) throw std::runtime_error("out of memory");
        // Reads only the first certificate in the file; the rest of the chain is not looked at.
        std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) throw std::runtime_error(openssl_error("no certificate in the file"));
        ERR_clear_error();
        const ASN1_TIME* na = X509_get0_notAfter(cert.get());
        struct tm tm {};
        if (!na || !ASN1_TIME_to_tm(na, &tm)) throw std::runtime_error("the certificate has no valid expiry time");
        // The broken-down time is in UTC, hence timegm: mktime would shift it by the server's time
        // zone.
        const long long expires = (long long)timegm(&tm);
        std::string issuer;
        // A name that can't be written must not cost the expiry date, so its failure is caught
        // here and not by the outer handler.
        try {
            issuer = rfc4514_text(X509_get_issuer_name(cert.get()));
        } catch (const std::exception&) {
            issuer.clear();
        }
        const double now = C::now_f();
        // Rounded down, so 36 hours left is 1 day and a certificate that expired an hour ago gives
        // -1, where a plain cast would give 0.
        const long long days = (long long)std::floor(((double)expires - now) / 86400.0);
        return Json{{"expires", expires}, {"days", days}, {"issuer", text::slice(issuer, 0, 120)}};
    } catch (const std::exception& e) {
        ERR_clear_error();
        return Json{{"error", text::slice(text::decode_utf8(e.what()), 0, 200)}};
    }
}

Json ssl_tick(Json& st, const Json& site, const Json& a) {
    const std::string sid = sid_text(text::at(site, "id"));
    const std::string name = text_of(text::at(site, "name"));
    const Json s = ssl_info(site);
    wj(sid, "ssl.json", Json{{"at", C::now_s()}, {"info", s}});
    // A missing file or an error has no "days": it is stored above, but neither alert call is
    // made.
    if (s.is_object() && s.contains("days")) {
        const long long days = s["days"].get<long long>();
        // The limit itself still warns, and so does a negative count. Both calls use the key
        // "ssl", so they concern the same alert of this site.
        if (days <= SSL_WARN_DAYS)
            alert_once(st, sid, "ssl", std::string("ssl"), name + ": SSL certificate expires in " +
                       std::to_string(days) + " days",
                       "Renew it in aaPanel (Website > SSL); Let's Encrypt certificates normally renew by themselves.");
        else
            alert_once(st, sid, "ssl", std::string("ssl"), name + ": SSL certificate renewed",
                       "It is valid for " + std::to_string(days) + " more days.", false);
    }
    return s;
}

}  // namespace qm::monitor
