/*
 * Turns an alert's title and message into pushes to the panel's channels and a webhook POST. send
 * and alert_once both go through send_alert, which checks the event switch, adds the product
 * prefix and the server name, then either queues the texts in the calling thread's outbox or calls
 * deliver. push_aapanel and post_webhook throw on failure; deliver catches that per route and
 * returns the texts, so one dead route does not stop the other. The alert settings inside st are
 * shared by these steps, while alert_once keeps its marks in alerts_sent.json, so they outlast the
 * process.
 */
#include "alerts.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "qm_common/clock.hpp"
#include "qm_common/http.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/panel.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"
#include "qm_common/util.hpp"
#include "outbox.hpp"
#include "store.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::truthy;

namespace {

// Copies the text between matches, so a replacement that itself contains from is not scanned
// again. from must not be empty: find would match at i each time and the loop would never advance.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (std::size_t j; (j = s.find(from, i)) != std::string::npos; i = j + from.size()) {
        out.append(s, i, j - i);
        out.append(to);
    }
    out.append(s, i, std::string::npos);
    return out;
}

// A mail body is HTML: what the message says must not become markup.
std::string html_escape(const std::string& s) {
    // One pass over the characters, so the ampersand of an entity just written is not escaped a
    // second time: a<b becomes a&lt;b, not a&amp;lt;b.
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Gives an empty string when the URL does not parse. With flags 0 libcurl guesses no scheme, so a
// bare host and path fails here too, and post_webhook then refuses it before any request.
std::string host_of(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return "";
    // Copied first, because the buffer belongs to libcurl and must go back through curl_free.
    std::string h = host;
    curl_free(host);
    return h;
}

// Must report the full size as taken: any smaller number makes libcurl abort the transfer with a
// write error. Without a write callback the answer's body would go to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Inside a test root only: a CA of the suite's own, trusted beside the system's.
std::string extra_ca() {
    if (C::root().empty()) return "";
    const char* c = std::getenv("QM_WEBHOOK_CA");
    return c ? c : "";
}

// Called by libcurl while it sets up the TLS context. Loading into the existing store adds to the
// CAs already there; a result other than CURLE_OK fails the transfer.
CURLcode add_ca(CURL*, void* sslctx, void* file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (!X509_STORE_load_locations(store, static_cast<const char*>(file), nullptr)) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

}  // namespace

void post_webhook(const std::string& url, const std::string& title, const std::string& msg) {
    const std::string text = title + "\n" + msg;
    Json body;
    if (url.find(CHAT_BOT_HOST) != std::string::npos)
        body = Json{{"text", text}};
    else
        body = Json{{"text", text}, {"content", text::slice(text, 0, 1900)}, {"title", title}, {"message", msg}};
    // Must outlive curl_easy_perform: CURLOPT_POSTFIELDS keeps the pointer and does not copy. The
    // same holds for headers and for ca, which is passed as the callback's data.
    const std::string data = text::json_dumps(body);

    C::CurlHandle c = C::curl_handle();
    if (!c) throw CommandError("the HTTP client cannot start");
    const std::string host = host_of(url);
    if (host.empty()) throw UserError("bad webhook URL");
    C::CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL* h = c.get();
    const std::string ca = extra_ca();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may lead only to TLS: the alert text must not leave in the clear.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_ca);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, ca.c_str());
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT, WEBHOOK_TIMEOUT);
    // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)data.size());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_easy_perform(h);
    // The URL's path and query may hold a token: texts name the host only.
    if (rc != CURLE_OK) throw CommandError(std::string(curl_easy_strerror(rc)) + " (" + host + ")");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports CURLE_OK for an HTTP error answer such as 404 or 500, so the status needs
    // its own check.
    if (status >= 300) throw CommandError("webhook answered HTTP " + std::to_string(status));
}

void push_aapanel(const Json& channels, const std::string& title, const std::string& msg) {
    if (!channels.is_array() || channels.empty()) return;
    // Keyed by channel name, so a name listed twice is pushed once.
    Json payload = Json::object();
    for (const Json& ch : channels) {
        const std::string name = text::text_of(ch);
        if (name == "mail")
            payload[name] = Json{{"title", title}, {"msg", replace_all(html_escape(msg), "\n", "<br/>")}};
        else
            payload[name] = Json{{"title", title}, {"msg", title + "\n" + msg}};
    }
    const Json res = C::panel_host()->push_message(payload);
    if (res.is_object()) {
        // Only a status that is present and falsy counts as a refusal; an answer without one, or
        // one that is no object, passes as success.
        auto st = res.find("status");
        if (st != res.end() && !truthy(*st)) {
            auto m = res.find("msg");
            throw CommandError(m == res.end() ? "None" : text::text_of(*m));
        }
    }
}

std::vector<std::string> deliver(Json& st, const std::string& t, const std::string& m) {
    Json& al = settings(st);
    std::vector<std::string> errors;
    if (truthy(al["channels"])) {
        try {
            push_aapanel(al["channels"], t, m);
        } catch (const std::exception& e) {
            errors.push_back(std::string("aaPanel channels: ") + e.what());
        }
    }
    if (truthy(al["webhook"])) {
        try {
            post_webhook(text::text_of(al["webhook"]), t, m);
        } catch (const std::exception& e) {
            errors.push_back(std::string("webhook: ") + e.what());
        }
    }
    std::string line = "alert: " + t;
    // With both routes down the line reads: alert: T (failed: aaPanel channels: x; webhook: y).
    if (!errors.empty()) {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        line += " (failed: " + joined + ")";
    }
    C::log(line);
    return errors;
}

bool switched_on(Json& st, const std::string& event) {
    if (event.empty()) return true;
    const Json& ev = settings(st)["events"];
    auto it = ev.find(event);
    // An event without an entry in the settings counts as on, so a new event name alerts until
    // someone switches it off.
    return it == ev.end() || truthy(*it);
}

namespace {

// send; went false when the upkeep's pass dropped the alert (neither queued
// nor delivered).
std::vector<std::string> send_alert(Json& st, const std::string& title, const std::string& msg,
                                    const std::optional<std::string>& event, bool& went) {
    went = true;
    // Called for its effect on st: the settings are completed even when no event is given or the
    // alert goes to the outbox.
    settings(st);
    // went stays true here, so alert_once keeps its mark for a switched-off event, and switching
    // it on later does not announce a problem already marked.
    if (event && !switched_on(st, *event)) return {};
    const std::string t = "[Quillmoor] " + title;
    const std::string m = msg + "\n(server " + C::hostname() + ")";
    // The upkeep's pass: the sender beside it delivers (the pass itself a
    // few, when the outbox cannot be written).
    if (Outbox* q = Outbox::current()) {
        std::vector<std::string> errors;
        went = q->queue(st, t, m, event.value_or(""), errors);
        return errors;
    }
    return deliver(st, t, m);
}

}  // namespace

std::vector<std::string> send(Json& st, const std::string& title, const std::string& msg,
                              const std::optional<std::string>& event) {
    bool went = true;
    return send_alert(st, title, msg, event, went);
}

bool has_channels(Json& st) {
    const Json& al = settings(st);
    const Json& ch = al["channels"];
    if (ch.is_array() && !ch.empty()) return true;
    return truthy(al["webhook"]);
}

// The key's presence in the file is the state. First run with problem true: the mark is set and
// the alert sent; next runs: nothing; first run with problem false: the mark is erased and the fix
// is sent; after that, nothing again. A route that fails in delivery does not undo the mark.
bool alert_once(Json& st, const Json& sid, const std::string& key, const std::optional<std::string>& event,
                const std::string& title, const std::string& msg, bool problem) {
    const std::string path = MON() + "/alerts_sent.json";
    Json sent = C::read_json(path, Json::object());
    if (!sent.is_object() || sent.empty()) sent = Json::object();
    const std::string k = sid_text(sid) + ":" + key;
    Json was;
    if (problem) {
        if (sent.contains(k)) return true;
        sent[k] = C::now_s();
    } else {
        if (!sent.contains(k)) return true;
        // Kept so that a dropped fix alert puts back the time the problem was first marked, not
        // the present one.
        was = sent[k];
        sent.erase(k);
    }
    C::makedirs(MON(), 0777);
    C::write_json(path, sent);
    bool went = true;
    send_alert(st, title, msg, event, went);
    if (went) return true;
    // Dropped by the pass, whose own deliveries were spent: its mark is taken
    // back, so the check's next run sends it.
    sent = C::read_json(path, Json::object());
    // Works on the file as it is after the send, not on the earlier copy, so marks written in
    // between are kept.
    if (!sent.is_object()) sent = Json::object();
    if (problem)
        sent.erase(k);
    else
        sent[k] = was;
    C::write_json(path, sent);
    return false;
}

// The catch-all is needed because an exception leaving a noexcept function ends the process. A
// rollback to r12 on shop gives the title: shop: deploy failed, rolled back to r12. Without a site
// object the id stands in for the name.
void deploy_failed(const Json& site_id, const Json& title, const Json& error, const Json& rolled_back) noexcept {
    try {
        Json st = C::load_state();
        const Json site = C::aa_site(site_id);
        const std::string name = site.is_object() ? text::text_of(site["name"]) : text::text_of(site_id);
        std::string t = name + ": ";
        if (rolled_back.is_string() && !rolled_back.get_ref<const std::string&>().empty())
            t += "deploy failed, rolled back to " + rolled_back.get<std::string>();
        else
            t += "deploy failed";
        const std::string err = truthy(error) ? text::slice(text::text_of(error), 0, 500) : "";
        send(st, t, text::text_of(title) + "\n" + err, std::string("deploy"));
    } catch (...) {
    }
}

}  // namespace qm::monitor
