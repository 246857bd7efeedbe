// The cloud's SDK (boto3): one road for its sessions and clients.
//
// The SDK writes whole requests and replies at debug level, from several
// loggers and threads: the session token and the access key in every
// request's headers, a new key pair's private key or a new secret access key
// in a reply's body. A client made here runs every call of it so that none of
// these reaches a log record:
// - the credentials it signs with are secrets in use (SecretsInUse) while the
//   call runs: the package's log handlers scrub them from every record;
// - a call whose request or reply has a member the SDK's own service model
//   marks sensitive (key material, secret keys, temporary credentials, a
//   customer's encryption key) holds back every record below INFO of the
//   whole process while it runs (HoldDebugRecords): what it receives is not
//   known before it arrives;
// - the credentials themselves are found and, when they come from another
//   service (a role assumed, an SSO login, a web identity), fetched and
//   renewed by the SDK's own clients, which are not made here: every record
//   below INFO is held back while that runs (before a call, or in its middle
//   when they fall due), and what they fetched is in use (SecretsInUse)
//   until the next fetch or as long as the credentials live.
// Every request such a client sends takes the one road of exchanges
// (sdk_send_within, deadline.hpp) on the client's own HTTP session: an
// overall deadline of the client's connect and read time-outs together, its
// reply's body read within the bounds of replies, and its headers, a refusal
// and every error scrubbed of the credentials it signs with, whatever
// endpoint it is pointed at (an emulator, a compatible service).
#pragma once

#include "gil.hpp"

namespace py = pybind11;

namespace tc {

// An SDK session of the named profile (any text, the empty one included).
py::object aws_profile_session(py::handle profile);
// An SDK session of the keys given (None where unset).
py::object aws_key_session(py::handle access_key, py::handle secret_key, py::handle session_token);
// An SDK session of cloud credentials (an AWSCloudAuth): of its profile when
// it names one, else of its keys.
py::object aws_session_of(py::handle auth);

// The credentials a session signs with (None when it has none), found and
// fetched or renewed now, on the road above.
py::object aws_credentials(py::handle session);

// session.client(service, **kw), its calls taking the road above.
py::object aws_client(py::handle session, const char* service, py::dict kw);

}  // namespace tc
