#pragma once

// A strict reader of the Prometheus text exposition format (version 0.0.4), as a scraper
// takes it: every sample of a declared family, names and labels well formed, values numbers
// or the words for infinities and NaN.

#include <cmath>
#include <cstdlib>
#include <map>
// g++ 12 reports uninitialized members inside std::regex's own state machine under the
// sanitizers, a false positive of its inliner (g++ 13 no longer does).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <sstream>
#include <string>

namespace quorvane::test {

struct Exposition {
    std::map<std::string, std::string> types; // family -> gauge, counter, ...
    std::map<std::string, double> samples;    // "name" or "name{label=\"value\"}" -> value
    std::string error;                        // empty: well formed
};

inline double PrometheusNumber(const std::string& text, bool& ok) {
    ok = true;
    if (text == "+Inf" || text == "Inf") {
        return INFINITY;
    }
    if (text == "-Inf") {
        return -INFINITY;
    }
    if (text == "NaN") {
        return NAN;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    ok = !text.empty() && *end == '\0';
    return value;
}

inline Exposition ParseExposition(const std::string& text) {
    Exposition e;
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
    static const std::regex type(
        R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? (\S+))");
    if (text.empty() || text.back() != '\n') {
        e.error = "the text does not end in a line feed";
        return e;
    }
    std::istringstream lines(text);
    std::map<std::string, bool> helped;
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, help)) {
            if (helped[m[1]]) {
                e.error = "second HELP for " + m[1].str();
                return e;
            }
            helped[m[1]] = true;
        } else if (std::regex_match(line, m, type)) {
            if (e.types.count(m[1]) != 0) {
                e.error = "second TYPE for " + m[1].str();
                return e;
            }
            e.types[m[1]] = m[2];
        } else if (std::regex_match(line, m, sample)) {
            const std::string name = m[1];
            std::string family = name;
            if (e.types.count(family) == 0) {
                e.error = "sample of an undeclared family: " + line;
                return e;
            }
            if (e.types[family] == "counter" && name.size() > 6 &&
                name.compare(name.size() - 6, 6, "_total") != 0) {
                e.error = "counter without _total: " + line;
                return e;
            }
            bool ok = false;
            const double value = PrometheusNumber(m[4], ok);
            if (!ok) {
                e.error = "not a number: " + line;
                return e;
            }
            const std::string key = name + m[2].str();
            if (e.samples.count(key) != 0) {
                e.error = "second sample " + key;
                return e;
            }
            e.samples[key] = value;
        } else {
            e.error = "malformed line: \"" + line + "\"";
            return e;
        }
    }
    return e;
}

} // namespace quorvane::test
