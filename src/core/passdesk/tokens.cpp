// K8sTokenManager: the bearer token of one console login.
//
// The cached access token is handed out while it stays valid long enough;
// otherwise it is renewed with the refresh token ("auth/refresh/"), and when
// the console refuses that, the manager logs in again with e-mail and password
// ("auth/"). The expiry of each token is read from its "exp" claim. Checking
// and renewing run under one lock (3-second time-out), so a reader never sees
// a new token with the old expiry and two callers do not renew at once.
//
// The password is kept for re-login only; it never appears in a log line or
// an error text.
#include "passdesk.hpp"

#include <frameobject.h>

namespace passdesk {
namespace {

constexpr const char* kApiPath = "/console/api/";
constexpr int kRequestTimeoutSec = 5;

[[noreturn]] void raise_unauthorized(py::object msg) {
    tc::raise_object(tc::lookup("tarvenacore.util", "UnauthorizedError")(msg));
}

// POST a form to the console with the configured proxies and TLS switch. The
// form holds a password or a refresh token: it is never resent to another
// host on a redirect (that redirect is a failed reply), and the texts of a
// failed reply are scrubbed of both.
py::object post_form(py::handle self, py::handle url, py::dict form) {
    py::object settings = tc::lookup("tarvenacore.basesettings", "basesettings_glbl");
    py::tuple proxy = settings.attr("get_requests_proxy_settings")();
    py::dict kw;
    kw["data"] = form;
    kw["proxies"] = proxy[0];
    kw["verify"] = proxy[1];
    kw["timeout"] = py::int_(kRequestTimeoutSec);
    kw["hooks"] = tc::form_redirect_hooks("tarvenacore.passdesk");
    // The time-out bounds the whole reply too (a console that trickles its
    // reply cannot hold a login).
    tc::ReplyRules rules;
    rules.secrets = py::make_tuple(self.attr("password"), self.attr("refresh_token"));
    return tc::request_within(py::none(), "post", url, kw, kRequestTimeoutSec, rules);
}

// A member of an accepted reply's JSON object; a reply without it is a
// refused sign-in that says what it lacked.
py::object reply_member(py::handle self, py::handle body, const char* key) {
    if (PyDict_Check(body.ptr()) && PyDict_Contains(body.ptr(), py::str(key).ptr()) == 1) return body[py::str(key)];
    raise_unauthorized(py::str("Unable to get access token for ") + tc::to_text(self.attr("email")) +
                       py::str(". \nDetails: the console's reply holds no \"{}\"").format(key));
}

bool is_success(py::handle reply) {
    return reply.attr("status_code").cast<long>() < 400 && !tc::is_redirect_reply(reply);
}

py::object utc() { return tc::module("datetime").attr("timezone").attr("utc"); }

void init(py::handle self, py::handle host_url, py::handle refresh_token, py::handle email,
          py::handle password) {
    self.attr("host_url") = host_url;
    self.attr("refresh_token") = refresh_token;
    self.attr("email") = email;
    self.attr("password") = password;
    self.attr("_access_token") = py::none();
    self.attr("_access_token_valid_until") = py::none();
    self.attr("_lock") = tc::new_lock();
}

void update_token_validity(py::handle self) {
    py::object token = self.attr("_access_token");
    if (token.is_none()) return;
    py::object until;
    try {
        py::object jwt = tc::module("jwt");
        py::dict options;
        options["verify_signature"] = false;
        py::object claims = jwt.attr("decode")(token, py::arg("options") = options);
        py::object exp = claims[py::str("exp")];
        py::object datetime = tc::module("datetime").attr("datetime");
        until = datetime.attr("fromtimestamp")(exp, utc()).attr("astimezone")();
    } catch (py::error_already_set&) {
        // No readable expiry (no "exp", a bad one, or no JWT at all): forget
        // the old expiry rather than keep it for the new token.
        self.attr("_access_token_valid_until") = py::none();
        throw;
    }
    self.attr("_access_token_valid_until") = until;
}

void set_access_token(py::handle self, py::handle access_token) {
    self.attr("_access_token") = access_token;
    self.attr("_update_token_validity")();
}

// Gives a caught error the traceback a Python `except` clause in the
// operation `where` (source line `line`) would see: an entry for that
// operation, then the frames the error passed through. The error keeps it in
// its __traceback__, which logging's exc_info reads.
void attach_traceback(py::error_already_set& e, const char* where, int line) {
    PyCodeObject* code = PyCode_NewEmpty(__FILE__, where, line);
    if (!code) throw py::error_already_set();
    py::object code_obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
    py::object globals = tc::module("tarvenacore.passdesk").attr("__dict__");
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals.ptr(), nullptr);
    if (!frame) throw py::error_already_set();
    py::object frame_obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(frame));
    e.restore();
    PyTraceBack_Here(frame);
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value && trace) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
}

// The renewal with the refresh token inside get_access_token: the new token,
// or None when the console refused (logged with its traceback) or gave none.
py::object renew_or_none(py::handle self) {
    const int call_line = __LINE__ + 2;  // the renewal call, as the traceback names it
    try {
        return self.attr("_get_new_access_token_with_refresh_token")();
    } catch (py::error_already_set& e) {
        if (!e.matches(tc::lookup("tarvenacore.util", "UnauthorizedError"))) throw;
        attach_traceback(e, "get_access_token", call_line);
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "error", "Couldn't refresh token", true);
    }
    return py::none();
}

py::object get_access_token(py::handle self, py::handle token_validity_sec) {
    tc::TimedLock lock(self.attr("_lock"), "Timed out waiting for the console token manager");
    if (tc::truthy(self.attr("_existing_access_token_is_valid")(token_validity_sec))) {
        return self.attr("_access_token");
    }
    if (tc::truthy(self.attr("refresh_token"))) {
        py::object token = renew_or_none(self);
        if (!token.is_none()) {
            self.attr("_set_access_token")(token);
            return self.attr("_access_token");
        }
    }
    if (tc::truthy(self.attr("email")) && tc::truthy(self.attr("password"))) {
        py::object auth = self.attr("login_with_credentials")();
        self.attr("_set_access_token")(auth.attr("access_token"));
        self.attr("refresh_token") = auth.attr("refresh_token");
        return self.attr("_access_token");
    }
    raise_unauthorized(py::str(
        "Could not get a new access token since user name and password is not saved or provided. \n\n"
        "Please restart the app to enter your credentials again. If you are using the SDK, please get a "
        "fresh access token."));
}

py::object existing_access_token_is_valid(py::handle self, py::handle token_validity_sec) {
    py::object seconds;
    if (token_validity_sec.is_none()) {
        seconds = self.attr("DEFAULT_TOKEN_VALIDITY_SEC");
    } else {
        py::object bound = self.attr("DEFAULT_MAX_TOKEN_VALIDITY_SEC");
        if (!(token_validity_sec < bound) && tc::assertions_enabled()) {
            tc::raise(PyExc_AssertionError, "token_validity_sec must be under " + tc::format(bound));
        }
        seconds = py::reinterpret_borrow<py::object>(token_validity_sec);
    }
    if (seconds < py::int_(0)) seconds = py::int_(0);  // no credit for the past
    py::object until = self.attr("_access_token_valid_until");
    if (until.is_none()) return py::bool_(false);
    py::object dt = tc::module("datetime");
    py::object margin = dt.attr("timedelta")(py::arg("seconds") = seconds);
    py::object now = dt.attr("datetime").attr("now")(utc());
    return py::bool_((until - margin) > now);
}

py::object get_api_url(py::handle self, py::handle api_name) {
    py::object host = self.attr("host_url");
    tc::host_assert(tc::truthy(host), "Host URL for token manager cannot be empty");
    return host + py::str(kApiPath) + py::reinterpret_borrow<py::object>(api_name);
}

py::object get_new_access_token_with_refresh_token(py::handle self) {
    py::object url = self.attr("_get_api_url")(py::str("auth/refresh/"));
    py::dict form;
    form["refresh"] = self.attr("refresh_token");
    py::object reply = post_form(self, url, form);
    if (is_success(reply)) return reply.attr("json")()[py::str("access")];
    raise_unauthorized(py::str("Unable to get access token with refresh token. \nurl: ") + url +
                       py::str("\n details: ") + reply.attr("text"));
}

// The text of a refused login's body: its JSON when it parses, else its text.
py::object refusal_details(py::handle reply) {
    try {
        return reply.attr("json")();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    return reply.attr("text");
}

py::object login_with_credentials(py::handle self) {
    py::object url;
    py::dict form;
    if (tc::truthy(self.attr("password"))) {
        url = self.attr("_get_api_url")(py::str("auth/"));
        form["email"] = self.attr("email");
        form["password"] = self.attr("password");
    } else {
        url = self.attr("_get_api_url")(py::str("auth/refresh/"));
        tc::host_assert(tc::truthy(self.attr("refresh_token")), "If no password is provided, refresh token must be");
        form["refresh"] = self.attr("refresh_token");
    }
    py::object reply = post_form(self, url, form);
    if (!is_success(reply)) {
        raise_unauthorized(py::str("Unable to get access token for ") + tc::to_text(self.attr("email")) +
                           py::str(". \nDetails: ") + tc::to_text(refusal_details(reply)));
    }
    py::object body = reply.attr("json")();
    py::object refresh = tc::truthy(self.attr("password")) ? reply_member(self, body, "refresh")
                                                           : py::object(self.attr("refresh_token"));
    py::object access = reply_member(self, body, "access");
    py::str username_key("username");
    py::object username = body.contains(username_key) ? py::object(body[username_key]) : py::object(py::none());
    return tc::lookup("tarvenacore.api_k8s", "K8sAuthToken")(
        py::arg("refresh_token") = refresh, py::arg("access_token") = access, py::arg("username") = username);
}

}  // namespace

void register_token_manager(py::module_& m) {
    tc::ClassBuilder c(m, "K8sTokenManager");
    c.doc("The console access token of one login: cached, renewed with the refresh token, "
          "or obtained again with e-mail and password.");
    c.attr("logger", tc::logger("CORE"));
    c.attr("DEFAULT_TOKEN_VALIDITY_SEC", py::int_(60));
    c.attr("DEFAULT_MAX_TOKEN_VALIDITY_SEC", py::int_(300));

    c.init({{"host_url", tc::Str}, tc::opt("refresh_token", tc::Str), tc::opt("email", tc::Str),
            tc::opt("password", tc::Str)},
           init, "Holds the credentials of one console login; makes no request.");
    c.method("_update_token_validity", {}, update_token_validity,
             "Reads the expiry of the cached access token from its 'exp' claim.");
    c.method("_set_access_token", {{"access_token", tc::Str}}, set_access_token,
             "Stores a new access token, then reads its expiry.");
    c.method("get_access_token", {tc::opt("token_validity_sec", tc::Int)}, get_access_token,
             "The access token, renewed or obtained again when fewer than token_validity_sec seconds "
             "(default 60) remain; UnauthorizedError when none can be had.");
    c.method("_existing_access_token_is_valid", {tc::opt("token_validity_sec", tc::Int)},
             existing_access_token_is_valid,
             "Whether the cached token stays valid for more than token_validity_sec seconds.");
    c.method("_get_api_url", {{"api_name", tc::Str}}, get_api_url,
             "The address of one console API under '/console/api/'.");
    c.method("_get_new_access_token_with_refresh_token", {}, get_new_access_token_with_refresh_token,
             "Renews the access token with the refresh token; the new token, or None when the console gives none.");
    c.method("login_with_credentials", {}, login_with_credentials,
             "Logs in with e-mail and password (or renews with the refresh token when no password is held); "
             "returns a K8sAuthToken and changes nothing in the manager.");
    c.build();
}

}  // namespace passdesk
