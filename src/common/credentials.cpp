#include "credentials.hpp"

#include "runtime.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tc {
// (a named namespace: the common sources are compiled as one unit)
namespace credscan {

// --- characters -------------------------------------------------------------

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char32_t c) { return is_upper(c) || is_lower(c); }
bool is_alnum(char32_t c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hex_value(char32_t c) {
    return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
char32_t to_lower(char32_t c) { return is_upper(c) ? c - 'A' + 'a' : c; }

// --- readings -----------------------------------------------------------------

// One character of a reading of the text: the character read, and the code
// points of the text it was read from ("%3D" is one "=").
struct Unit {
    char32_t c;
    size_t begin, end;
};
using Reading = std::vector<Unit>;

// A part of the text to clear, in code points of the text; `with` takes its place.
struct Cut {
    size_t begin, end;
    std::u32string with;
};

// One layer of percent escapes ("%3D" reads as "="); whether there was one.
bool decode_percent_units(Reading& r) {
    Reading out;
    bool changed = false;
    for (size_t i = 0; i < r.size();) {
        if (r[i].c == '%' && i + 2 < r.size() && is_hex(r[i + 1].c) && is_hex(r[i + 2].c)) {
            out.push_back({static_cast<char32_t>(hex_value(r[i + 1].c) * 16 + hex_value(r[i + 2].c)), r[i].begin,
                           r[i + 2].end});
            i += 3;
            changed = true;
        } else {
            out.push_back(r[i++]);
        }
    }
    r.swap(out);
    return changed;
}

// One layer of JSON and Python escapes: "\uXXXX", "\xXX", escaped quotes,
// backslashes and slashes, and the short escapes of control characters.
bool decode_backslash_units(Reading& r) {
    Reading out;
    bool changed = false;
    for (size_t i = 0; i < r.size();) {
        if (r[i].c != '\\' || i + 1 >= r.size()) {
            out.push_back(r[i++]);
            continue;
        }
        char32_t d = r[i + 1].c;
        size_t digits = d == 'u' ? 4 : d == 'x' ? 2 : 0;
        if (digits) {
            bool ok = i + 1 + digits < r.size();
            unsigned v = 0;
            for (size_t k = 0; ok && k < digits; ++k) {
                ok = is_hex(r[i + 2 + k].c);
                if (ok) v = v * 16 + hex_value(r[i + 2 + k].c);
            }
            if (ok) {
                out.push_back({static_cast<char32_t>(v), r[i].begin, r[i + 1 + digits].end});
                i += 2 + digits;
                changed = true;
                continue;
            }
            out.push_back(r[i++]);
            continue;
        }
        char32_t to = 0;
        switch (d) {
            case '"': case '\'': case '\\': case '/': to = d; break;
            case 'n': to = '\n'; break;
            case 'r': to = '\r'; break;
            case 't': to = '\t'; break;
            case 'b': to = '\b'; break;
            case 'f': to = '\f'; break;
            default: break;
        }
        if (!to) {
            out.push_back(r[i++]);
            continue;
        }
        out.push_back({to, r[i].begin, r[i + 1].end});
        i += 2;
        changed = true;
    }
    r.swap(out);
    return changed;
}

// --- names --------------------------------------------------------------------

// A name marks a credential by its words: runs of letters (digits and every
// other character part them, and so does an upper-case letter after a
// lower-case one, "basicAuth", or one that starts a capitalised word after a
// run of capitals, "HTTPAuth"). It names a credential itself when one of its
// words ends with a credential noun ("password2", "db_password_2",
// "sslpassword", "token_value"; never "tokens", a count, nor "secretary") or
// is one of the short credential words ("auth_header", "hmac_key", "pwd"), or
// two of its words in a row name a kind of key ("api key", "secret.key",
// "AccountKey", "ssl_key"), and no word after the last of these says what of
// the credential the name is about: a column, an id, a count, a size, a
// length, a flag, a path, a pattern, a kind, an address ("token_col",
// "pad_token_id", "keySizeBits", "password_hash_column", "token_pattern",
// "auth_url", "oauth_scope", "spark.ssl.keyStore", "sig_digits"). A name that starts with a flag's verb or a count's word
// ("use_auth", "enable_password", "max_token") names a flag or a count.
// "key" alone names a key of a lookup (a join key, a sort key); a URL query's
// "key=" is read as the credential it is there (see named_value). The words
// of a known name of something else ("pin memory", "pass through", a
// tokenizer's "pad token", ...) are no credential words wherever they stand.
constexpr std::string_view kCredentialNouns[] = {
    "password", "passwords", "passwd", "passphrase", "secret", "secrets", "token", "credential", "credentials",
    "cookie", "cookies", "bearer", "signature", "authorization", "apikey", "accesskey", "secretkey", "privatekey",
    "accountkey", "sshkey", "subscriptionkey", "sslkey", "tlskey", "hmackey", "authkey", "passcode"};
constexpr std::string_view kCredentialWords[] = {"auth", "sas", "sig", "pw",   "pwd", "pass", "creds", "cred",
                                                 "hmac", "pem", "otp", "pin", "jwt",  "oauth", "totp"};
constexpr std::string_view kKeyKinds[] = {"api",     "access", "secret",  "private", "account", "subscription",
                                          "ssh",     "master", "signing", "client",  "shared",  "encryption",
                                          "session", "sas",    "storage", "app",     "auth",    "hmac",
                                          "ssl",     "tls"};
// Words that, after a credential's words, say what of the credential a name
// is about: where it stands (a column, a field, a path, a file, an address),
// what names or counts it (an id, a name, a count, a size, a length, a
// limit, a level, a rate, a time), whether it is used (a flag), what kind
// it is (a type, a method, a pattern, a format, a version) and what it is
// for or kept in (a scope, an audience, a realm, a store, a profile).
constexpr std::string_view kQualifiers[] = {
    // columns and fields
    "column", "columns", "col", "cols", "field", "fields",
    // names and identities
    "id", "ids", "identifier", "uuid", "arn", "name", "names", "label", "index", "idx",
    // counts, sizes and measures
    "count", "counts", "num", "number", "size", "sizes", "length", "len", "bits", "bytes", "limit", "limits", "max",
    "min", "level", "rate", "ratio", "threshold", "width", "depth",
    "digits", "figs", "budget", "overlap", "stride", "retries", "attempts",
    // times
    "timeout", "ttl", "expiry", "expires", "expiration", "lifetime", "age", "interval",
    // flags
    "flag", "flags", "enabled", "disabled", "required",
    // paths and files
    "path", "paths", "file", "files", "filename", "filepath", "dir", "directory", "folder", "location", "env", "var",
    // kinds and forms
    "pattern", "patterns", "regex", "regexp", "type", "types", "kind", "method", "mechanism", "scheme", "mode",
    "format", "policy", "provider", "source", "version", "algorithm", "algo", "class", "backend", "prefix", "suffix",
    // where a service is, and what it grants a credential for or keeps them in
    "url", "uri", "endpoint", "host", "hostname", "port", "server", "address", "domain", "realm", "database", "db",
    "scope", "scopes", "audience", "issuer", "profile", "store", "manager"};
// First words of a name of a flag or a count.
constexpr std::string_view kFlagOrCountStarts[] = {"use", "enable", "disable", "is", "has", "allow", "require",
                                                   "skip", "no", "with", "without", "should", "ignore", "max", "min",
                                                   "num", "total"};
// Names of things that are no credential, by their words (digits aside).
const std::vector<std::vector<std::string_view>>& known_other_names() {
    static const std::vector<std::vector<std::string_view>> names = {
        {"pin", "memory"}, {"pass", "through"},
        // a tokenizer's special tokens (texts of its vocabulary)
        {"pad", "token"}, {"unk", "token"}, {"bos", "token"}, {"eos", "token"}, {"sep", "token"},
        {"cls", "token"}, {"mask", "token"}, {"special", "token"},
    };
    return names;
}

bool ends_with(const std::string& word, std::string_view tail) {
    return word.size() >= tail.size() && word.compare(word.size() - tail.size(), tail.size(), tail) == 0;
}

template <size_t N>
bool is_any(const std::string& word, const std::string_view (&set)[N]) {
    return std::any_of(std::begin(set), std::end(set), [&](std::string_view w) { return word == w; });
}

bool is_credential_word(const std::string& word) {
    if (is_any(word, kCredentialWords)) return true;
    return std::any_of(std::begin(kCredentialNouns), std::end(kCredentialNouns),
                       [&](std::string_view noun) { return ends_with(word, noun); });
}

// The name rule over a name's code points.
bool credential_name(const std::u32string& written) {
    // read through its percent and backslash escapes ("pass%77ord", "pass\u0077ord")
    Reading r;
    for (size_t i = 0; i < written.size(); ++i) r.push_back({written[i], i, i + 1});
    for (int layer = 0; layer < 4; ++layer) {
        bool a = decode_percent_units(r);
        bool b = decode_backslash_units(r);
        if (!a && !b) break;
    }
    std::u32string name;
    for (const Unit& u : r) name += u.c;
    std::vector<std::string> words;
    std::string word;
    auto word_ends = [&]() {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (!is_alpha(c)) {
            word_ends();
            continue;
        }
        if (is_upper(c) && i > 0) {
            char32_t prev = name[i - 1];
            bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
            if (is_lower(prev) || (is_upper(prev) && next_lower)) word_ends();
        }
        word += static_cast<char>(to_lower(c));
    }
    word_ends();
    if (words.empty() || is_any(words[0], kFlagOrCountStarts)) return false;
    // the words of known names of other things are set aside
    std::vector<bool> other(words.size(), false);
    for (const auto& known : known_other_names()) {
        for (size_t i = 0; i + known.size() <= words.size(); ++i) {
            bool match = true;
            for (size_t k = 0; match && k < known.size(); ++k) match = words[i + k] == known[k];
            if (match) std::fill(other.begin() + static_cast<std::ptrdiff_t>(i),
                                 other.begin() + static_cast<std::ptrdiff_t>(i + known.size()), true);
        }
    }
    // the last word that ends a credential's words
    size_t last = words.size();
    for (size_t i = 0; i < words.size(); ++i) {
        if (other[i]) continue;
        if (is_credential_word(words[i]) ||
            (i > 0 && !other[i - 1] && (words[i] == "key" || words[i] == "keys") && is_any(words[i - 1], kKeyKinds))) {
            last = i;
        }
    }
    if (last == words.size()) return false;
    // ... names the credential itself unless a later word says what of it the name is about
    for (size_t i = last + 1; i < words.size(); ++i) {
        if (is_any(words[i], kQualifiers)) return false;
    }
    return true;
}

std::u32string code_points(py::handle text) {
    Py_ssize_t n = tc::chars(text).length;
    int kind = tc::chars(text).kind;
    const void* data = tc::chars(text).data;
    std::u32string out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

// --- texts --------------------------------------------------------------------

bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == ' ' || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}
// str.splitlines' line breaks.
bool is_line_break(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool is_quote(char32_t c) { return c == '"' || c == '\''; }
bool is_name_char(char32_t c) { return is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '%'; }
bool is_scheme_char(char32_t c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; }
bool is_token68(char32_t c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}
bool is_host_char(char32_t c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; }
bool one_of(char32_t c, std::u32string_view set) { return c && set.find(c) != std::u32string_view::npos; }

// The credential forms of one reading of a text.
class Scan {
public:
    Scan(const Reading& r, std::vector<Cut>& cuts, Address address)
        : r_(r), n_(r.size()), cuts_(cuts), address_(address) {
        index();
    }

    // Every form, left to right; a cleared value is not read again, so each
    // part of the text is looked at a bounded number of times.
    void run() {
        if (address_ != Address::None) host_login();
        for (size_t i = 0; i < n_; ++i) {
            char32_t ch = c(i);
            if (ch == '=') named_value(i);
            if (ch == ':') {
                if (c(i + 1) == '/' && c(i + 2) == '/') {
                    url(i);
                } else {
                    header(i);
                }
            }
            if (is_quote(ch)) quoted_name(i);
            if (ch == '/') oracle(i);
            if (ch == 'b' || ch == 'B') bearer(i);
            if (ch == '-') {
                private_key(i);
                option(i);
            }
            if (cleared_to_ > i + 1) i = cleared_to_ - 1;
        }
    }

private:
    const Reading& r_;
    size_t n_;
    std::vector<Cut>& cuts_;
    Address address_;
    size_t cleared_to_ = 0;  // the end of the last cut, in characters of the reading
    // positions, in order, of: "@"; line breaks; unescaped double and single
    // quotes; blanks before a "scheme://"; blanks, "?" and "#"; the ends of an
    // Oracle connect string (blanks, quotes, ";", ",", ")")
    std::vector<size_t> ats_, breaks_, dquotes_, squotes_, url_starts_, port_ends_, token_ends_;
    // the last Oracle connect part looked at: its "@" and what it reads as
    size_t oracle_at_ = SIZE_MAX;
    int oracle_kind_ = 0;

    char32_t c(size_t i) const { return i < n_ ? r_[i].c : 0; }

    void index() {
        for (size_t i = 0; i < n_; ++i) {
            char32_t ch = c(i);
            if (ch == '@') ats_.push_back(i);
            if (is_line_break(ch)) breaks_.push_back(i);
            if (is_quote(ch) && !escaped(i)) (ch == '"' ? dquotes_ : squotes_).push_back(i);
            if (is_space(ch) || ch == '?' || ch == '#') port_ends_.push_back(i);
            if (is_space(ch) || one_of(ch, U"\"';,)")) token_ends_.push_back(i);
            if (is_space(ch) && (i == 0 || !is_space(c(i - 1)))) {
                size_t k = i;
                while (k < n_ && is_space(c(k))) ++k;
                size_t m = k;
                while (m < n_ && (is_scheme_char(c(m)) || (c(m) == ':' && !(c(m + 1) == '/' && c(m + 2) == '/')))) ++m;
                if (m > k && is_alpha(c(k)) && c(m) == ':' && c(m + 1) == '/' && c(m + 2) == '/') {
                    for (size_t w = i; w < k; ++w) url_starts_.push_back(w);
                }
            }
        }
    }

    // The first position at or after `from` in `at`, or the end.
    size_t next(const std::vector<size_t>& at, size_t from) const {
        auto it = std::lower_bound(at.begin(), at.end(), from);
        return it == at.end() ? n_ : *it;
    }
    // The last position before `before` in `at` that is at or after `from`, or `before`.
    size_t last(const std::vector<size_t>& at, size_t from, size_t before) const {
        auto it = std::lower_bound(at.begin(), at.end(), before);
        if (it == at.begin() || *(it - 1) < from) return before;
        return *(it - 1);
    }
    const std::vector<size_t>& quotes(char32_t q) const { return q == '"' ? dquotes_ : squotes_; }

    void cut(size_t a, size_t b, std::u32string with = {}) {
        if (a >= b) return;
        cuts_.push_back({r_[a].begin, r_[b - 1].end, std::move(with)});
        cleared_to_ = std::max(cleared_to_, b);
    }

    bool name_marks(size_t a, size_t b) const {
        std::u32string name;
        for (size_t i = a; i < b; ++i) name += c(i);
        return credential_name(name);
    }

    // Whether the character at `i` is escaped by a backslash (an odd run before it).
    bool escaped(size_t i) const {
        size_t k = 0;
        while (k < i && c(i - 1 - k) == '\\') ++k;
        return k % 2 == 1;
    }

    // The end of a quoted value opened at `open` (the index of its closing
    // quote, or the end): backslash escapes and doubled quotes stay inside.
    size_t quoted_end(size_t open) const {
        char32_t q = c(open);
        for (size_t j = open + 1; j < n_; ++j) {
            if (c(j) == '\\') {
                ++j;
                continue;
            }
            if (c(j) == q) {
                if (c(j + 1) == q) {
                    ++j;
                    continue;
                }
                return j;
            }
        }
        return n_;
    }

    // The end of a braced value opened at `open` ("}}" stays inside).
    size_t braced_end(size_t open) const {
        for (size_t j = open + 1; j < n_; ++j) {
            if (c(j) == '}') {
                if (c(j + 1) == '}') {
                    ++j;
                    continue;
                }
                return j;
            }
        }
        return n_;
    }

    // Whether a "name=" (not "name==") starts at `i`.
    bool starts_named_value(size_t i) const {
        size_t j = i;
        while (j < n_ && is_name_char(c(j))) ++j;
        if (j == i) return false;
        while (is_blank(c(j))) ++j;
        return c(j) == '=' && c(j + 1) != '=';
    }

    // Whether a quote at `j` closes the text the value stands in (it is
    // followed by the end, a blank or a separator).
    bool closes_quote(size_t j) const {
        if (!is_quote(c(j))) return false;
        char32_t next = c(j + 1);
        return next == 0 || is_space(next) || one_of(next, U",;:}])&");
    }

    // Clears the value that starts at `p`: quoted or braced (its inside), or
    // bare up to one of `stops`, a line break, a closing quote, or a blank
    // before the next "name=" (or the end); with `to_blank` (a URL's query
    // or fragment, which holds no blank), up to the first blank.
    void clear_value(size_t p, std::u32string_view stops, bool to_blank = false) {
        if (is_quote(c(p))) {
            cut(p + 1, quoted_end(p));
            return;
        }
        if (c(p) == '{') {
            cut(p + 1, braced_end(p));
            return;
        }
        size_t j = p;
        for (;;) {
            while (j < n_ && !is_blank(c(j)) && !is_line_break(c(j)) && !one_of(c(j), stops) && !closes_quote(j)) ++j;
            size_t k = j;
            while (is_blank(c(k))) ++k;
            if (to_blank || k == j || k >= n_ || is_line_break(c(k)) || one_of(c(k), stops) || starts_named_value(k)) break;
            j = k;
        }
        cut(p, j);
    }

    // Whether a name that starts at `s` stands where queries, connection
    // strings and command lines put one: at the start, after "?", "#" (a
    // URL's fragment), "&", ";", ":", a blank, a quote or an opening bracket,
    // or after a "," (never
    // inside a path: "s3://b/key=2024/x.csv" stays).
    bool name_starts_here(size_t s) const {
        if (s == 0) return true;
        char32_t before = c(s - 1);
        return is_space(before) || is_quote(before) || one_of(before, U"?#&;:({[,");
    }

    // name=value
    void named_value(size_t i) {
        char32_t next = c(i + 1);
        if (next == '=' || next == '>') return;
        if (i > 0 && one_of(c(i - 1), U"=!<>:")) return;
        size_t e = i;
        while (e > 0 && is_blank(c(e - 1))) --e;
        size_t s = e;
        while (s > 0 && is_name_char(c(s - 1))) --s;
        if (s == e || !name_starts_here(s) || !(name_marks(s, e) || query_code_or_key(s, e))) return;
        size_t p = i + 1;
        while (is_blank(c(p))) ++p;
        // an empty value: the next "name=", or the quote around the text
        if (p > i + 1 && starts_named_value(p)) return;
        if (closes_quote(p)) return;
        // (a value of a URL's query or fragment ends at a blank: the text goes on after the URL)
        clear_value(p, U";&", s > 0 && one_of(c(s - 1), U"?&#") && p == i + 1);
    }

    // Whether the name at [s, e) is "code" or "key" in a URL's query ("?code=",
    // "&code=": a function key or an authorization code; "?key=": an API key).
    bool query_code_or_key(size_t s, size_t e) const {
        if (s == 0 || !one_of(c(s - 1), U"?&")) return false;
        return (e - s == 4 && at_word_any_case(s, U"code")) || (e - s == 3 && at_word_any_case(s, U"key"));
    }

    // "name": value   or   'name': value
    void quoted_name(size_t i) {
        char32_t q = c(i);
        size_t e = i + 1;
        while (e < n_ && c(e) != q && c(e) != '\\' && !is_line_break(c(e)) && e - i <= 128) ++e;
        if (c(e) != q || e == i + 1) return;
        size_t j = e + 1;
        while (is_blank(c(j))) ++j;
        if (c(j) != ':' || c(j + 1) == '/') return;
        if (!name_marks(i + 1, e)) return;
        ++j;
        while (j < n_ && is_space(c(j))) ++j;
        if (is_quote(c(j))) {
            cut(j + 1, quoted_end(j));
            return;
        }
        size_t k = j;
        while (k < n_ && !is_space(c(k)) && !one_of(c(k), U",}])")) ++k;
        bool is_null = k - j == 4 && c(j) == 'n' && c(j + 1) == 'u' && c(j + 2) == 'l' && c(j + 3) == 'l';
        bool is_none = k - j == 4 && c(j) == 'N' && c(j + 1) == 'o' && c(j + 2) == 'n' && c(j + 3) == 'e';
        if (k > j && !is_null && !is_none) cut(j, k, U"\"\"");
    }

    // Name: value   (a header, a YAML line)
    void header(size_t i) {
        if (c(i + 1) == ':' || (i > 0 && c(i - 1) == ':')) return;
        size_t s = i;
        while (s > 0 && (is_alnum(c(s - 1)) || c(s - 1) == '-' || c(s - 1) == '_')) --s;
        if (s == i) return;
        char32_t before = s > 0 ? c(s - 1) : 0;
        if (s > 0 && !is_space(before) && !one_of(before, U"{[(,;|\"'")) return;
        if (putty_private_lines(s, i)) return;
        if (!name_marks(s, i)) return;
        size_t p = i + 1;
        while (is_blank(c(p))) ++p;
        if (is_quote(c(p))) {
            cut(p + 1, quoted_end(p));
            return;
        }
        // to the end of the line, or of the quotes the header stands in
        size_t j = next(breaks_, p);
        if (is_quote(before)) j = std::min(j, next(quotes(before), p));
        cut(p, j);
    }

    // The end of a run of four or more dashes that starts at `i`, or `i`.
    size_t fence_end(size_t i) const {
        size_t j = i;
        while (c(j) == '-') ++j;
        return j - i >= 4 ? j : i;
    }

    // Whether `word` (upper case) stands at `i`, in any case.
    bool at_word_any_case(size_t i, std::u32string_view word) const {
        if (i + word.size() > n_) return false;
        for (size_t k = 0; k < word.size(); ++k) {
            if (to_lower(c(i + k)) != to_lower(word[k])) return false;
        }
        return true;
    }

    // A private key between fences: "-----BEGIN <...>PRIVATE KEY-----" (PEM,
    // in any case, with four dashes or more) or "---- BEGIN SSH2 ENCRYPTED
    // PRIVATE KEY ----": the body up to the next "-----END" ("---- END")
    // goes, or all after the first line when no end line follows.
    void private_key(size_t i) {
        if (i > 0 && c(i - 1) == '-') return;
        size_t label = fence_end(i);
        if (label == i) return;
        if (c(label) == ' ') ++label;
        if (!at_word_any_case(label, U"BEGIN ")) return;
        label += 6;
        size_t close = label;
        while (close < n_ && close - label <= 64 && c(close) != '-' && !is_line_break(c(close))) ++close;
        if (fence_end(close) == close) return;
        std::u32string text;
        for (size_t k = label; k < close; ++k) text += to_lower(c(k));
        if (text.find(U"private key") == std::u32string::npos) return;
        size_t body = fence_end(close);
        size_t after = c(body) == ' ' ? body + 1 : body;
        if (body - close >= 8 && at_word_any_case(after, U"END")) return;  // no body: "-----...-----END ..."
        size_t end = body;
        for (; end < n_; ++end) {
            if (c(end) != '-' || c(end - 1) == '-') continue;
            size_t f = fence_end(end);
            if (f == end) continue;
            if (c(f) == ' ') ++f;
            if (at_word_any_case(f, U"END")) break;
        }
        cut(body, end);
    }

    // PuTTY's key file: the lines after "Private-Lines: <n>", up to its
    // "Private-MAC" line (or the end).
    bool putty_private_lines(size_t s, size_t i) {
        if (i - s != 13 || !at_word_any_case(s, U"Private-Lines")) return false;
        size_t body = next(breaks_, i);
        if (c(body) == '\r' && c(body + 1) == '\n') ++body;
        if (body < n_) ++body;
        size_t end = body;
        while (end < n_ && !at_word_any_case(end, U"Private-MAC")) ++end;
        cut(body, end);
        return true;
    }

    // A command line's option that names a credential and its value after a
    // blank ("--password pw", "--api-key k"; a bare value becomes ''), and
    // curl's user option ("-u user:password", "--user user:password"): the
    // password goes.
    void option(size_t i) {
        if (i > 0 && !is_space(c(i - 1)) && !is_quote(c(i - 1))) return;
        size_t s = c(i + 1) == '-' ? i + 2 : i + 1;
        size_t e = s;
        while (e < n_ && (is_alnum(c(e)) || c(e) == '-' || c(e) == '_' || c(e) == '.')) ++e;
        if (e == s || !is_blank(c(e))) return;
        size_t p = e;
        while (is_blank(c(p))) ++p;
        if (p >= n_ || c(p) == '-') return;
        std::u32string name;
        for (size_t k = s; k < e; ++k) name += to_lower(c(k));
        bool user = (s == i + 1 && name == U"u") || (s == i + 2 && name == U"user");
        size_t open = is_quote(c(p)) ? p : SIZE_MAX;
        size_t from = open == SIZE_MAX ? p : p + 1;
        size_t to = from;
        if (open != SIZE_MAX) {
            to = quoted_end(open);
        } else {
            while (to < n_ && !is_space(c(to))) ++to;
        }
        if (user) {
            size_t colon = from;
            while (colon < to && c(colon) != ':') ++colon;
            if (colon < to) cut(colon + 1, to);
            return;
        }
        if (s != i + 2 || !name_marks(s, e)) return;
        if (open != SIZE_MAX) {
            cut(from, to);
        } else if (to > from) {
            // an empty quoted value, so that the next word never reads as the value
            cut(from, to, U"''");
        }
    }

    // In a host or address field, a login before the host with no scheme
    // ("ann:password@db.example"): the password goes.
    void host_login() {
        size_t a = 0;
        while (a < n_ && is_space(c(a))) ++a;
        size_t end = a;
        while (end < n_ && !is_space(c(end))) ++end;
        size_t at = last(ats_, a, end);
        if (at == end) return;
        // a URL ("scheme://..."): read as one; a "://" after a text that is
        // no scheme ("ann:pa://ss@host") is part of a password
        size_t scheme_end = a;
        while (scheme_end < at && is_scheme_char(c(scheme_end))) ++scheme_end;
        if (scheme_end > a && is_alpha(c(a)) && c(scheme_end) == ':' && c(scheme_end + 1) == '/' &&
            c(scheme_end + 2) == '/') {
            return;
        }
        size_t colon = a;
        while (colon < at && c(colon) != ':') ++colon;
        if (colon == a || colon == at) return;
        std::u32string user;
        for (size_t k = a; k < colon; ++k) user += to_lower(c(k));
        if (user == U"jdbc" || user == U"oracle") return;  // a driver prefix ("jdbc:oracle:thin:@host")
        // A "/" before the colon ends an Oracle user: the password runs from
        // it ("scott/pa:ss@host"), and this cut covers what the user/password
        // form would.
        size_t slash = a;
        while (slash < colon && c(slash) != '/') ++slash;
        cut(slash < colon ? slash : colon + 1, at);
    }

    bool at_word(size_t i, std::u32string_view word) const {
        if (i + word.size() > n_) return false;
        for (size_t k = 0; k < word.size(); ++k) {
            if (c(i + k) != word[k]) return false;
        }
        return true;
    }

    // Bearer <token>
    void bearer(size_t i) {
        static constexpr char32_t kWord[] = U"bearer";
        if (i > 0 && is_alnum(c(i - 1))) return;
        for (size_t k = 0; k < 6; ++k) {
            if (to_lower(c(i + k)) != kWord[k]) return;
        }
        size_t p = i + 6;
        if (!is_blank(c(p))) return;
        size_t j = ++p;
        while (is_token68(c(j))) ++j;
        while (c(j) == '=') ++j;
        cut(p, j);
    }

    // Whether the text after the ":" of a URL's authority at `colon` is a
    // port rather than a password ending at `at`: digits before "?", "#", a
    // blank or the end; digits before "/" after a host name (one with a dot,
    // or "localhost"), or with a blank, "?" or "#" before the "@".
    bool port_not_password(size_t a, size_t colon, size_t at, size_t end) const {
        size_t d = colon + 1;
        while (d < end && is_digit(c(d))) ++d;
        if (d == colon + 1) return false;
        if (d == end || is_space(c(d)) || c(d) == '?' || c(d) == '#') return true;
        if (c(d) != '/') return false;
        std::string user;
        for (size_t k = a; k < colon; ++k) user += static_cast<char>(c(k) < 0x80 ? to_lower(c(k)) : '?');
        if (user.find('.') != std::string::npos || user == "localhost") return true;
        return next(port_ends_, d) < at;
    }

    // scheme://user:password@host   and   scheme://token@host
    void url(size_t i) {
        size_t s = i;
        while (s > 0 && is_scheme_char(c(s - 1))) --s;
        while (s < i && !is_alpha(c(s))) ++s;
        if (s == i) return;
        std::string scheme;
        for (size_t k = s; k < i; ++k) scheme += static_cast<char>(to_lower(c(k)));
        size_t plus = scheme.rfind('+');
        std::string last_part = plus == std::string::npos ? scheme : scheme.substr(plus + 1);
        bool web = last_part == "http" || last_part == "https" || last_part == "ws" || last_part == "wss";
        size_t a = i + 3;
        if (c(a) == '/' || c(a) == '[') return;
        // the URL ends at the latest at the quote that opened it, or at a
        // blank run before the next "scheme://"
        size_t p = s;
        while (p > 0 && (is_scheme_char(c(p - 1)) || c(p - 1) == ':')) --p;
        char32_t quote = p > 0 && is_quote(c(p - 1)) ? c(p - 1) : 0;
        size_t end = next(url_starts_, a);
        if (quote) end = std::min(end, next(quotes(quote), a));
        // the authority as far as the first "/", "?", "#" or blank
        size_t seg = a;
        while (seg < end && !one_of(c(seg), U"/?#") && !is_space(c(seg))) ++seg;
        size_t colon = a;
        while (colon < seg && c(colon) != ':') ++colon;
        if (colon < seg) {
            size_t at = last(ats_, colon + 1, end);
            if (at < end && !port_not_password(a, colon, at, end)) {
                // a token given as the user of a web address before the fixed
                // password of that form ("https://<token>:x-oauth-basic@host")
                constexpr std::u32string_view kTokenPassword = U"x-oauth-basic";
                if (web && at - colon - 1 == kTokenPassword.size() && at_word_any_case(colon + 1, kTokenPassword)) {
                    cut(a, at + 1);
                    return;
                }
                // a web address keeps "user:" so that its user never reads as a token
                cut(web ? colon + 1 : colon, at);
                return;
            }
        }
        // no password: for a web address the user alone is a token
        size_t at = last(ats_, a, colon);
        if (at < colon && web) cut(a, at + 1);
    }

    // What follows the "@" at `at`, up to `token_end`, as an Oracle connect
    // part ([//]host[:port][/service...]): 0 none, 1 one, 2 one only after a
    // driver prefix (a host with a dot and nothing after it, as in a file
    // name "file@2x.png"). Every "/" of one token asks about the same "@".
    int oracle_connect(size_t at, size_t token_end) {
        if (at == oracle_at_) return oracle_kind_;
        size_t k = at + 1;
        if (c(k) == '(') {
            // a TNS descriptor: "(DESCRIPTION=(ADDRESS=...))"
            oracle_at_ = at;
            oracle_kind_ = 1;
            return 1;
        }
        if (c(k) == '/' && c(k + 1) == '/') k += 2;
        size_t h = k;
        bool dotted = false;
        for (; h < token_end && is_host_char(c(h)); ++h) dotted = dotted || c(h) == '.';
        bool port = false;
        size_t m = h;
        if (c(m) == ':') {
            size_t digits = m + 1;
            while (digits < token_end && is_digit(c(digits))) ++digits;
            if (digits > m + 1) {
                port = true;
                m = digits;
            }
        }
        bool service = m < token_end && c(m) == '/';
        if (port && m < token_end && c(m) == ':') {
            // host:port:SID
            size_t sid = m + 1;
            while (sid < token_end && (is_alnum(c(sid)) || c(sid) == '_' || c(sid) == '$' || c(sid) == '#')) ++sid;
            if (sid > m + 1 && sid == token_end) service = true;
        }
        int kind = 0;
        if (h > k && (service || m == token_end)) kind = port || service || !dotted ? 1 : 2;
        oracle_at_ = at;
        oracle_kind_ = kind;
        return kind;
    }

    // user/password@connect (Oracle)
    void oracle(size_t i) {
        if (c(i + 1) == '/' || (i > 0 && c(i - 1) == '/')) return;
        size_t s = i;
        while (s > 0 && (is_alnum(c(s - 1)) || one_of(c(s - 1), U"_$#"))) --s;
        if (s == i || !is_alpha(c(s))) return;
        // after an Oracle driver prefix ("oracle:thin:", "jdbc:oracle:oci:")?
        bool prefixed = false;
        if (s > 0 && c(s - 1) == ':') {
            size_t k = s - 1;
            while (k > 0 && is_alnum(c(k - 1))) --k;
            if (k < s - 1 && k >= 7) {
                std::string word;
                for (size_t m = k - 7; m < k; ++m) word += static_cast<char>(to_lower(c(m)));
                prefixed = word == "oracle:";
            }
            if (!prefixed) return;
        } else if (address_ != Address::Host || (s > 0 && !is_space(c(s - 1)) && !one_of(c(s - 1), U"=\"'(;,"))) {
            // without a driver prefix, only in an address
            return;
        }
        size_t at;
        size_t token_end;
        if (c(i + 1) == '"') {
            size_t close = next(dquotes_, i + 2);
            if (c(close + 1) != '@') return;
            at = close + 1;
            token_end = next(token_ends_, at + 1);
        } else {
            token_end = next(token_ends_, i + 1);
            at = last(ats_, i + 2, token_end);
            if (at == token_end) return;
        }
        int kind = oracle_connect(at, token_end);
        if (kind == 1 || (kind == 2 && prefixed)) cut(i, at);
    }
};

// Cuts applied to the text's code points: overlapping cuts are merged.
std::u32string apply_cuts(const std::u32string& text, std::vector<Cut> cuts) {
    std::sort(cuts.begin(), cuts.end(), [](const Cut& x, const Cut& y) { return x.begin < y.begin; });
    std::u32string out;
    size_t pos = 0;
    for (size_t i = 0; i < cuts.size();) {
        size_t begin = cuts[i].begin, end = cuts[i].end;
        std::u32string with = cuts[i].with;
        for (++i; i < cuts.size() && cuts[i].begin < end; ++i) end = std::max(end, cuts[i].end);
        if (begin < pos) begin = pos;
        out.append(text, pos, begin - pos);
        out += with;
        pos = std::max(pos, end);
    }
    out.append(text, pos, std::u32string::npos);
    return out;
}

// The cuts of every reading of the text: as written, and with one, two, ...
// layers of its percent escapes, of its backslash escapes, and of both
// decoded (a JSON text inside a JSON text is read at each depth).
std::vector<Cut> find_cuts(const std::u32string& text, Address address) {
    Reading plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) plain.push_back({text[i], i, i + 1});
    std::vector<Cut> cuts;
    Scan(plain, cuts, address).run();
    bool percent = text.find(U'%') != std::u32string::npos;
    bool backslash = text.find(U'\\') != std::u32string::npos;
    constexpr int kLayers = 4;
    if (percent) {
        Reading r = plain;
        for (int layer = 0; layer < kLayers && decode_percent_units(r); ++layer) Scan(r, cuts, address).run();
    }
    if (backslash) {
        Reading r = plain;
        for (int layer = 0; layer < kLayers && decode_backslash_units(r); ++layer) Scan(r, cuts, address).run();
    }
    if (percent && backslash) {
        Reading r = plain;
        for (int layer = 0; layer < kLayers; ++layer) {
            bool a = decode_percent_units(r);
            bool b = decode_backslash_units(r);
            if (!a && !b) break;
            Scan(r, cuts, address).run();
        }
    }
    return cuts;
}

py::object text_from(const std::u32string& s) {
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// --- values ------------------------------------------------------------------------

// The fields of a record object (its instance dictionary), or None. Types,
// modules and functions are no records, and neither are frames, arrays,
// series, threads, locks and loggers, which are kept whole.
py::object record_fields(py::handle v) {
    PyObject* o = v.ptr();
    if (PyType_Check(o) || PyModule_Check(o) || PyFunction_Check(o) || PyMethod_Check(o) || PyCFunction_Check(o)) {
        return py::none();
    }
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    py::object module = py::getattr(type, "__module__", py::none());
    std::string full = PyUnicode_Check(module.ptr()) ? std::string(py::str(module)) : std::string();
    for (std::string lib : {"pandas", "numpy", "dask", "pyspark", "cudf", "polars"}) {
        if (full == lib || full.rfind(lib + ".", 0) == 0) return py::none();
    }
    full += ".";
    full += Py_TYPE(o)->tp_name;
    for (char& ch : full) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    for (const char* word : {"dataframe", "thread", "logging"}) {
        if (full.find(word) != std::string::npos) return py::none();
    }
    PyObject* fields = PyObject_GetAttrString(o, "__dict__");
    if (!fields) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object out = py::reinterpret_steal<py::object>(fields);
    if (!PyDict_Check(out.ptr())) return py::none();
    return out;
}

// The names of the connection records' address fields ("host", "dsn",
// "url", ...), read once from the records' own table.
const std::vector<std::u32string>& address_field_names() {
    static std::vector<std::u32string>* names = nullptr;
    if (!names) {
        std::vector<std::u32string> read;
        py::object roles = lookup("tarvenacore.api_base", "DatabaseConnConf").attr("declared_roles")();
        py::object address = lookup("tarvenacore.api_base", "ADDRESS");
        for (auto item : py::reinterpret_borrow<py::dict>(roles)) {
            if (py::reinterpret_borrow<py::object>(item.second).equal(address)) read.push_back(code_points(item.first));
        }
        if (!names) names = new std::vector<std::u32string>(std::move(read));  // kept for the process's life
    }
    return *names;
}

class Walk {
public:
    explicit Walk(Address address) : address_(address) {}

    py::object value(py::handle v) {
        PyObject* o = v.ptr();
        if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o)) {
            return py::reinterpret_borrow<py::object>(v);
        }
        if (PyUnicode_CheckExact(o)) return text_without_credentials(v, address_);
        if (is_enum(v)) return py::reinterpret_borrow<py::object>(v);
        if (PyUnicode_Check(o)) return text_without_credentials(v, address_);
        if (PyBytes_Check(o) || PyByteArray_Check(o)) return bytes(v);
        if (Py_EnterRecursiveCall(" while clearing credentials")) throw py::error_already_set();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        if (PyDict_Check(o)) return mapping(v);
        if (PyList_Check(o) || PyTuple_Check(o)) return sequence(v);
        if (PyAnySet_Check(o)) return set(v);
        if (PyLong_Check(o) || PyFloat_Check(o)) return py::reinterpret_borrow<py::object>(v);
        if (is_mapping(v)) return mapping(v);
        py::object fields = record_fields(v);
        if (!fields.is_none()) return record(v, fields);
        return py::reinterpret_borrow<py::object>(v);
    }

private:
    Address address_;
    py::object enum_cls_, mapping_cls_;
    // `v` walked as an address (its texts read as a host's address).
    py::object address_value(py::handle v) {
        Address outer = address_;
        address_ = Address::Host;
        struct Restore {
            Address& at;
            Address was;
            ~Restore() { at = was; }
        } restore{address_, outer};
        return value(v);
    }

    bool is_instance(py::handle v, py::object& cls, const char* module, const char* name) {
        if (!cls) cls = lookup(module, name);
        int r = PyObject_IsInstance(v.ptr(), cls.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    bool is_enum(py::handle v) { return is_instance(v, enum_cls_, "enum", "Enum"); }
    bool is_mapping(py::handle v) { return is_instance(v, mapping_cls_, "collections.abc", "Mapping"); }

    py::object bytes(py::handle v) {
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(PyBytes_Check(v.ptr()) ? PyBytes_AS_STRING(v.ptr()) : PyByteArray_AS_STRING(v.ptr()),
                                 PyBytes_Check(v.ptr()) ? PyBytes_GET_SIZE(v.ptr()) : PyByteArray_GET_SIZE(v.ptr()),
                                 "surrogateescape"));
        if (!text) throw py::error_already_set();
        py::object cleared = text_without_credentials(text, address_);
        if (cleared.is(text)) return py::reinterpret_borrow<py::object>(v);
        py::object raw = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(cleared.ptr(), "utf-8", "surrogateescape"));
        if (!raw) throw py::error_already_set();
        if (PyBytes_Check(v.ptr())) return raw;
        return py::reinterpret_steal<py::object>(PyByteArray_FromObject(raw.ptr()));
    }

    // A mapping's items (key, value), in order.
    static py::list items_of(py::handle m) {
        if (PyDict_Check(m.ptr())) {
            py::list out;
            PyObject *k, *val;
            Py_ssize_t pos = 0;
            while (PyDict_Next(m.ptr(), &pos, &k, &val)) out.append(py::make_tuple(py::handle(k), py::handle(val)));
            return out;
        }
        return py::list(m.attr("items")());
    }

    // A key's text in lower case ASCII, or "" (not a text, or too long).
    static std::string lowered_key(PyObject* k) {
        if (!PyUnicode_Check(k) || tc::chars(k).length > 64) return {};
        std::string out;
        for (char32_t ch : code_points(k)) {
            if (ch > 0x7F) return {};
            out += static_cast<char>(to_lower(ch));
        }
        return out;
    }

    // The keys of a named value, {"name": <a name that marks a credential>,
    // "value": ...} in any case ("Name"/"Value", "Key"/"Value",
    // "ParameterKey"/"ParameterValue": a HAR header or cookie, a parameter
    // or tag list), or nulls: its name is a name (kept, "Key" too), its
    // value goes (the second is null when the name marks no credential).
    static std::pair<PyObject*, PyObject*> named_value_keys(py::handle m) {
        if (!PyDict_Check(m.ptr()) || PyDict_Size(m.ptr()) > 8) return {nullptr, nullptr};
        std::vector<std::pair<std::string, PyObject*>> keys;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(m.ptr(), &pos, &k, &v)) keys.emplace_back(lowered_key(k), k);
        for (const auto& [name, name_key] : keys) {
            for (std::string_view tail : {"name", "key"}) {
                if (!ends_with(name, tail)) continue;
                std::string wanted = name.substr(0, name.size() - tail.size()) + "value";
                for (const auto& [other, value_key] : keys) {
                    if (other == wanted) {
                        return {name_key, names_a_credential(PyDict_GetItem(m.ptr(), name_key)) ? value_key : nullptr};
                    }
                }
            }
        }
        return {nullptr, nullptr};
    }

    py::object mapping(py::handle m) {
        py::dict out;
        bool changed = !PyDict_Check(m.ptr());
        auto [name_key, value_key] = named_value_keys(m);
        for (py::handle item : items_of(m)) {
            py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
            py::object val = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
            py::object new_key =
                PyUnicode_Check(key.ptr()) && !is_enum(key) ? text_without_credentials(key, address_) : key;
            py::object new_val;
            if (key.ptr() == name_key) {
                new_val = value(val);
            } else if (key.ptr() == value_key || is_credential_name(key)) {
                new_val = py::none();
            } else if (address_ == Address::None && is_address_name(key)) {
                new_val = address_value(val);
            } else {
                new_val = value(val);
            }
            changed = changed || !new_key.is(key) || !new_val.is(val);
            out[new_key] = new_val;
        }
        if (!changed) return py::reinterpret_borrow<py::object>(m);
        return out;
    }

    // Whether the first item of a pair is a name (letters, digits, "_", ".",
    // "-", "%") that marks a credential: ("password", pw), ("Authorization", "Basic ...").
    static bool names_a_credential(py::handle item) {
        if (!PyUnicode_Check(item.ptr())) return false;
        std::u32string name = code_points(item);
        if (name.empty() || name.size() > 128 || !std::all_of(name.begin(), name.end(), is_name_char)) return false;
        return credential_name(name);
    }

    // The field names of a named tuple (a record whose fields are its
    // items), or None.
    static py::object tuple_fields(py::handle s, Py_ssize_t n) {
        if (PyTuple_CheckExact(s.ptr()) || !PyTuple_Check(s.ptr())) return py::none();
        py::object fields = py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(s.ptr())), "_fields", py::none());
        if (!PyTuple_Check(fields.ptr()) || PyTuple_GET_SIZE(fields.ptr()) != n) return py::none();
        return fields;
    }

    py::object sequence(py::handle s) {
        bool is_list = PyList_Check(s.ptr());
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(s.ptr()));
        if (!items) throw py::error_already_set();
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        py::object fields = tuple_fields(s, n);
        py::list out;
        bool changed = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = items[static_cast<size_t>(i)];
            py::object cleared;
            if (!fields.is_none() && is_credential_name(PyTuple_GET_ITEM(fields.ptr(), i))) {
                cleared = py::none();
            } else if (n == 2 && i == 1 && names_a_credential(out[0])) {
                cleared = py::none();
            } else {
                cleared = value(item);
            }
            changed = changed || !cleared.is(item);
            out.append(cleared);
        }
        if (!changed) return py::reinterpret_borrow<py::object>(s);
        if (is_list) return out;
        // a named tuple stays one (its fields by name)
        if (!fields.is_none()) return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(s.ptr())))
                                          .attr("_make")(out);
        return py::reinterpret_steal<py::object>(PyList_AsTuple(out.ptr()));
    }

    py::object set(py::handle s) {
        py::list out;
        bool changed = false;
        for (py::handle item : s) {
            py::object cleared = value(item);
            changed = changed || !cleared.is(item);
            out.append(cleared);
        }
        if (!changed) return py::reinterpret_borrow<py::object>(s);
        PyObject* made = PyFrozenSet_Check(s.ptr()) ? PyFrozenSet_New(out.ptr()) : PySet_New(out.ptr());
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }

    // A record object: its fields walked like a mapping, in a shallow copy.
    py::object record(py::handle o, py::handle fields) {
        py::object cleared = mapping(fields);
        if (cleared.is(fields)) return py::reinterpret_borrow<py::object>(o);
        py::object copy = lookup("copy", "copy")(o);
        py::object target = copy.is(o) ? py::object(py::none()) : record_fields(copy);
        if (target.is_none() || target.is(fields)) {
            // an object that copies as itself: its fields are all a file keeps of it
            return cleared;
        }
        PyDict_Clear(target.ptr());
        if (PyDict_Update(target.ptr(), cleared.ptr()) < 0) throw py::error_already_set();
        return copy;
    }
};

}  // namespace credscan

bool is_address_name(py::handle name) {
    if (!name || !PyUnicode_Check(name.ptr())) return false;
    std::u32string written = credscan::code_points(name);
    if (written.size() > 128) return false;
    // words joined by "_", lower case ("connectString", "DB-Host": "connect_string", "db_host")
    std::u32string lowered;
    for (size_t i = 0; i < written.size(); ++i) {
        char32_t ch = written[i];
        if (credscan::is_upper(ch) && i > 0 && credscan::is_lower(written[i - 1])) lowered += U'_';
        lowered += credscan::is_alnum(ch) ? credscan::to_lower(ch) : U'_';
    }
    for (const std::u32string& field : credscan::address_field_names()) {
        if (lowered == field) return true;
        size_t n = lowered.size(), m = field.size();
        if (n > m && lowered.compare(n - m, m, field) == 0 && lowered[n - m - 1] == U'_') return true;
    }
    return false;
}

bool is_credential_name(py::handle name) {
    if (!name || !PyUnicode_Check(name.ptr())) return false;
    return credscan::credential_name(credscan::code_points(name));
}

py::object text_without_credentials(py::handle text, Address address) {
    if (!text || !PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    std::u32string current = credscan::code_points(text);
    std::vector<credscan::Cut> cuts = credscan::find_cuts(current, address);
    if (cuts.empty()) return py::reinterpret_borrow<py::object>(text);
    return credscan::text_from(credscan::apply_cuts(current, std::move(cuts)));
}

py::object without_credentials(py::handle value, Address address) { return credscan::Walk(address).value(value); }

}  // namespace tc
