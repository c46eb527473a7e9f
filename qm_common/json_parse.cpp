// json_loads: the shared grammar (json_reader.hpp) with a sink that builds
// qm::Json. It is several times faster than the generic parser on the state
// file's sizes.
#include <cmath>
#include <unordered_map>

#include "json_reader.hpp"
#include "pytext.hpp"

namespace qm::text {

namespace {

// Builds values on a stack: a container's members or elements gather above
// its start mark and become one value at its end. An object's keys sit on the
// stack as strings, each before its value.
struct JsonSink {
    std::vector<Json> values;
    std::vector<std::size_t> starts;

    bool push(Json v) {
        values.push_back(std::move(v));
        return true;
    }

    bool null() { return push(nullptr); }
    bool boolean(bool b) { return push(b); }
    bool special(double d) { return push(d); }

    bool integer(std::string_view s) { return push(json::integer_value(s)); }

    bool floating(std::string_view s) {
        double d;
        if (!json::float_value(s, d)) return false;
        return push(d);
    }

    static bool text_of(std::string_view s, json::Text t, std::string& out) {
        if (t == json::Text::utf8 && !valid_utf8(s)) return false;
        out = json::utf8_text(s, t);
        return true;
    }

    bool string(std::string_view s, json::Text t) {
        std::string out;
        if (!text_of(s, t, out)) return false;
        return push(std::move(out));
    }
    bool key(std::string_view s, json::Text t) { return string(s, t); }

    bool begin() {
        if (starts.size() >= json::max_depth) return false;
        starts.push_back(values.size());
        return true;
    }
    bool begin_object() { return begin(); }
    bool begin_array() { return begin(); }

    bool end_array() {
        const std::size_t start = starts.back();
        starts.pop_back();
        Json arr = Json::array();
        auto& items = arr.get_ref<Json::array_t&>();
        items.reserve(values.size() - start);
        for (std::size_t i = start; i < values.size(); ++i) items.push_back(std::move(values[i]));
        values.resize(start);
        return push(std::move(arr));
    }

    bool end_object() {
        const std::size_t start = starts.back();
        starts.pop_back();
        Json obj = Json::object();
        Json::object_t::Container& members = obj.get_ref<Json::object_t&>();
        const std::size_t n = (values.size() - start) / 2;
        members.reserve(n);
        // A repeated key keeps its first place and takes the last value.
        // Large objects get an index for that check.
        std::unordered_map<std::string_view, std::size_t> index;
        for (std::size_t i = start; i < values.size(); i += 2) {
            std::string& k = values[i].get_ref<std::string&>();
            std::size_t found = members.size();
            if (n > 16) {
                auto it = index.find(k);
                if (it != index.end()) found = it->second;
            } else {
                for (std::size_t m = 0; m < members.size(); ++m)
                    if (members[m].first == k) { found = m; break; }
            }
            if (found < members.size()) {
                members[found].second = std::move(values[i + 1]);
            } else {
                members.emplace_back(std::move(k), std::move(values[i + 1]));
                if (n > 16) index.emplace(members.back().first, members.size() - 1);
            }
        }
        values.resize(start);
        return push(std::move(obj));
    }
};

}  // namespace

std::optional<Json> json_loads(std::string_view text) {
    JsonSink sink;
    if (!json::read(text, sink)) return std::nullopt;
    return std::move(sink.values.back());
}

}  // namespace qm::text
