#include "cloudcalls.hpp"

#include "deadline.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "runtime.hpp"
#include "scrub.hpp"

#include <map>
#include <optional>
#include <string>

namespace tc {
namespace {

constexpr const char* kPackageName = "tarvenacore";
// Where a client made on the road keeps the credentials it signs with.
constexpr const char* kCredentials = "_tc_credentials";

// Whether a shape of the SDK's service model, or a shape inside it, is marked
// sensitive.
bool sensitive_shape(py::handle shape, py::set& seen) {
    if (shape.is_none()) return false;
    py::object shape_name = shape.attr("name");
    if (seen.contains(shape_name)) return false;
    seen.add(shape_name);
    if (truthy(shape.attr("metadata").attr("get")("sensitive", false))) return true;
    if (py::hasattr(shape, "members")) {
        for (auto member : py::reinterpret_borrow<py::dict>(py::dict(shape.attr("members")))) {
            if (sensitive_shape(member.second, seen)) return true;
        }
    }
    for (const char* part : {"member", "key", "value"}) {
        if (py::hasattr(shape, part) && sensitive_shape(shape.attr(part), seen)) return true;
    }
    return false;
}

// Whether an operation's request or reply may carry a sensitive member, by
// service and operation (the models do not change while the process runs).
bool sensitive_operation(py::handle client, py::handle operation_name) {
    static std::map<std::string, bool>* known = new std::map<std::string, bool>();
    py::object model = client.attr("meta").attr("service_model");
    std::string key = py::str(model.attr("service_name")).cast<std::string>() + "/" +
                      py::str(operation_name).cast<std::string>();
    auto found = known->find(key);
    if (found != known->end()) return found->second;
    py::object operation = model.attr("operation_model")(operation_name);
    py::set seen;
    bool sensitive =
        sensitive_shape(operation.attr("input_shape"), seen) || sensitive_shape(operation.attr("output_shape"), seen);
    known->emplace(key, sensitive);
    return sensitive;
}

// The texts credentials sign with now: access key, secret key, session token
// (credentials due for renewal are renewed first, on the road).
py::list secrets_of(py::handle credentials) {
    py::list out;
    if (credentials.is_none()) return out;
    py::object frozen = credentials.attr("get_frozen_credentials")();
    for (const char* field : {"access_key", "secret_key", "token"}) out.append(frozen.attr(field));
    return out;
}

// The texts a client made on the road signs with now.
py::list signing_secrets(py::handle client) { return secrets_of(py::getattr(client, kCredentials, py::none())); }

// The deadline of one exchange of a client when its configuration names no
// time-outs.
constexpr double kExchangeFallbackSec = 120.0;

// Every request a client sends goes out through the one road of exchanges
// (sdk_send_within) on the client's own HTTP session: within a deadline of
// the client's connect and read time-outs together, its reply read within the
// bounds of replies, scrubbed of the credentials it signs with. The SDK sends
// what no handler of "before-send" answers itself; this one comes last.
void send_on_road(py::handle client, py::handle credentials) {
    py::object session = client.attr("_endpoint").attr("http_session");
    py::object config = client.attr("meta").attr("config");
    double seconds = deadline_of(py::make_tuple(config.attr("connect_timeout"), config.attr("read_timeout")),
                                 kExchangeFallbackSec);
    // the credentials are the client's (a weak reference: the handler keeps
    // nothing alive that the client would not)
    py::object kept = credentials.is_none() ? py::none() : lookup("weakref", "ref")(credentials);
    py::object send = make_function(
        kPackageName, "_cloud_send", "_cloud_send", {"request"},
        [session, kept, seconds](py::handle request, const Args&) {
            return sdk_send_within(session, request, seconds, secrets_of(kept.is_none() ? kept : kept()));
        },
        "Sends one request of a cloud client within the bounds of every exchange.", VAR_KW);
    client.attr("meta").attr("events").attr("register_last")("before-send", send);
}

// One fetch of credentials the SDK renews by itself: the SDK's own client
// for another service (STS, SSO) runs with every record below INFO held back,
// and what it fetched is in use (SecretsInUse) until the next fetch replaces
// it or the credentials are gone, so the requests of a call whose signer
// asked for them in its middle show none of them. `kept` (a dict that lives
// as long as the credentials) holds the secrets in use.
py::object renew_credentials(py::handle fetch, py::handle kept) {
    py::object fetched;
    {
        HoldDebugRecords hold;
        fetched = py::reinterpret_borrow<py::object>(fetch)();
    }
    if (PyDict_Check(fetched.ptr())) {
        py::dict found = py::reinterpret_borrow<py::dict>(fetched);
        py::list secrets;
        for (const char* field : {"access_key", "secret_key", "token"}) {
            if (found.contains(field)) secrets.append(found[field]);
        }
        kept[py::str("in_use")] = py::capsule(new SecretsInUse(secrets), [](void* in_use) {
            delete static_cast<SecretsInUse*>(in_use);
        });
    }
    return fetched;
}

// Credentials the SDK renews by itself (an assumed role's, an SSO login's, a
// web identity's: they carry the function that fetches them) fetch through
// renew_credentials, whoever asks for them and whenever: before the first
// call, or in the middle of one when they are due.
void renew_on_road(py::handle credentials) {
    if (credentials.is_none() || !py::hasattr(credentials, "_refresh_using")) return;
    py::object fetch = credentials.attr("_refresh_using");
    if (truthy(py::getattr(fetch, "_tc_on_road", py::bool_(false)))) return;
    static py::object* renew = new py::object(make_function(
        kPackageName, "_cloud_renew_credentials", "_cloud_renew_credentials", {"fetch", "kept"}, renew_credentials,
        "One fetch of cloud credentials the SDK renews by itself: every record below INFO held back while it "
        "runs, what it fetched in use until the next fetch."));
    py::object on_road = lookup("functools", "partial")(*renew, fetch, py::dict());
    on_road.attr("_tc_on_road") = py::bool_(true);
    credentials.attr("_refresh_using") = on_road;
}

// A call of a client made on the road: the SDK's own call, its credentials in
// use and, when it handles a sensitive member, the records below INFO held back.
py::object api_call(py::handle client, py::handle operation_name, py::handle api_params) {
    SecretsInUse in_use(signing_secrets(client));
    std::optional<HoldDebugRecords> hold;
    if (sensitive_operation(client, operation_name)) hold.emplace();
    return lookup("botocore.client", "BaseClient").attr("_make_api_call")(client, operation_name, api_params);
}

// The credentials of a session, found (an instance's or a container's are
// fetched as they are found) with every record below INFO held back; those
// the SDK renews by itself renew on the road.
py::object found_credentials(py::handle session) {
    py::object credentials;
    {
        HoldDebugRecords hold;
        credentials = session.attr("get_credentials")();
    }
    renew_on_road(credentials);
    return credentials;
}

}  // namespace

py::object aws_profile_session(py::handle profile) {
    return lookup("boto3.session", "Session")(py::arg("profile_name") = profile);
}

py::object aws_key_session(py::handle access_key, py::handle secret_key, py::handle session_token) {
    return lookup("boto3.session", "Session")(py::arg("aws_access_key_id") = access_key,
                                              py::arg("aws_secret_access_key") = secret_key,
                                              py::arg("aws_session_token") = session_token);
}

py::object aws_session_of(py::handle auth) {
    py::object profile = auth.attr("aws_profile");
    if (!profile.is_none() && truthy(profile)) return aws_profile_session(profile);
    return aws_key_session(auth.attr("aws_access_key_id"), auth.attr("aws_secret_access_key"),
                           auth.attr("aws_session_token"));
}

py::object aws_credentials(py::handle session) {
    py::object credentials = found_credentials(session);
    if (!credentials.is_none()) credentials.attr("get_frozen_credentials")();
    return credentials;
}

py::object aws_client(py::handle session, const char* service, py::dict kw) {
    // found now, the session keeps them for the client; fetched from another
    // service only when a call needs them
    py::object credentials = found_credentials(session);
    py::object client = session.attr("client")(service, **kw);
    client.attr(kCredentials) = credentials;
    static py::object* call = new py::object(make_function(
        kPackageName, "_cloud_api_call", "_cloud_api_call", {"client", "operation_name", "api_params"}, api_call,
        "One call of a cloud client: its credentials kept out of every log record, the records below INFO held "
        "back while a call that handles a sensitive member runs."));
    client.attr("_make_api_call") = lookup("types", "MethodType")(*call, client);
    send_on_road(client, credentials);
    return client;
}

}  // namespace tc
