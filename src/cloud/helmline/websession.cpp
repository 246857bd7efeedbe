// get_console_browser_session_cookies: signs in to the console's web pages
// as a browser does and returns the cookies of that session.
//
// Unlike the REST calls, one cookie-keeping session carries two requests (the
// login page, then the login form), no bearer token is sent (the login form
// identifies the user, with the form token of the page or of the "csrftoken"
// cookie), and the settings' proxy and certificate choice are not applied.
// Every failure is logged and answered with None. The password and the form
// token are never logged.
#include "helmline.hpp"

namespace helmline {
namespace {

constexpr const char* kLoginPath = "home/accounts/login/";
constexpr const char* kTokenField = "csrfmiddlewaretoken";
// Seconds each of the two requests may wait to connect and for each piece of its reply.
constexpr int kWebSessionTimeoutSec = 10;

void parser_init(py::handle self) {
    tc::lookup("html.parser", "HTMLParser").attr("__init__")(self);
    self.attr("hidden_inputs") = py::list();
}

void handle_starttag(py::handle self, py::handle tag, py::handle attrs) {
    if (!py::str("input").equal(tag)) return;
    py::dict mapping(py::reinterpret_borrow<py::object>(attrs));
    if (mapping.contains("type") && py::str("hidden").equal(mapping[py::str("type")])) {
        tc::attr(self, "hidden_inputs").attr("append")(mapping);
    }
}

// The value of the first hidden input named "csrfmiddlewaretoken"; an empty
// handle when there is none or it has no value.
py::object token_on_page(py::handle parser) {
    for (py::handle input : tc::attr(parser, "hidden_inputs")) {
        py::object name = tc::attr(input, "get")(py::str("name"));
        if (py::str(kTokenField).equal(name)) {
            py::object value = tc::attr(input, "get")(py::str("value"));
            return value.is_none() ? py::object() : value;
        }
    }
    return py::object();
}

py::object sign_in(py::handle self, py::handle session) {
    py::object logger = logger_of(self);
    py::object url = tc::attr(self, "_get_console_url")(py::str(kLoginPath));
    py::int_ timeout(kWebSessionTimeoutSec);
    py::dict get_kw;
    get_kw["timeout"] = timeout;
    tc::ReplyRules rules;
    rules.secrets = client_secrets(self);
    py::object page = tc::request_within(session, "GET", url, get_kw, kWebSessionTimeoutSec, rules);
    py::object parser = own("HiddenInputParser")();
    tc::attr(parser, "feed")(tc::attr(page, "text"));
    py::object token = token_on_page(parser);
    if (!token) {
        tc::log(logger, "error", "Could not find csrf token in admin console login page?");
        py::object cookies = tc::attr(session, "cookies");
        if (!cookies.contains("csrftoken")) {
            tc::log(logger, "error", "Could not find csrf token in admin console cookies??");
            return py::none();
        }
        token = tc::attr(cookies, "get")(py::str("csrftoken"));
    }
    py::object tokens = tc::attr(self, "k8s_token_manager");
    Form form;
    form.add("username", tc::attr(tokens, "email")).add("password", tc::attr(tokens, "password")).add(kTokenField, token);
    py::dict headers;
    headers["Referer"] = url;
    // The login form is never resent to another host (a 307 or 308 there
    // ends the sign-in), and the reply's texts never show the password.
    py::dict post_kw;
    post_kw["data"] = form.pairs();
    post_kw["headers"] = headers;
    post_kw["timeout"] = timeout;
    post_kw["hooks"] = tc::form_redirect_hooks(kModule);
    rules.secrets = client_secrets(self, py::handle(), form.pairs());
    py::object reply = tc::request_within(session, "POST", url, post_kw, kWebSessionTimeoutSec, rules);
    if (reply_ok(reply) && !tc::is_redirect_reply(reply)) return tc::attr(tc::attr(session, "cookies"), "get_dict")();
    tc::log(logger, "error",
            py::str("Could not get session cookies for console admin page: Error ") +
                tc::to_text(tc::attr(reply, "status_code")));
    tc::log(logger, "debug", py::str("Session cookies error response: ") + tc::to_text(tc::attr(reply, "text")));
    return py::none();
}

py::object browser_session_cookies(py::handle self) {
    try {
        py::object session = tc::http_session();
        try {
            py::object cookies = sign_in(self, session);
            tc::attr(session, "close")();
            return cookies;
        } catch (py::error_already_set&) {
            tc::attr(session, "close")();
            throw;
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger_of(self), "error", "Could not generate session cookie for service", true);
        return py::none();
    }
}

}  // namespace

void register_hidden_input_parser(py::module_& m) {
    tc::ClassBuilder c(m, "HiddenInputParser", py::make_tuple(tc::lookup("html.parser", "HTMLParser")));
    c.doc("Collects the attributes of every hidden input field of an HTML page, in document order.");
    c.init({}, parser_init, "A parser with no hidden inputs collected yet.");
    c.method("handle_starttag", {"tag", "attrs"}, handle_starttag,
             "Keeps the attribute mapping of an input tag whose type is exactly 'hidden'.");
    c.build();
}

void add_web_session(tc::ClassBuilder& c) {
    c.method("get_console_browser_session_cookies", {}, browser_session_cookies,
             "The cookies (name -> value) of a browser session signed in to the console's web pages, or None.");
}

}  // namespace helmline
