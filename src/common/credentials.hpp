// Credentials out of what is saved.
//
// A value is cleared because of what its parameter is, never because of what
// a text looks like: callers hand this scanner only the values whose
// parameter holds credentials (a connection configuration, through
// `ConnConf.copy_secure`; a settings mapping a step hands to other code: its
// snippet parameters, model settings and engine options; the address of a
// prediction service). There a field, key or pair named for a credential is
// cleared, and so is a credential a text holds in a recognised form. Column
// names, formulas, filters, code and the other data of a step never reach it.
//
// The forms recognised in a text (names are read with their percent and
// backslash escapes decoded; the text is also read with one layer and more of
// its percent escapes, of its backslash escapes and of both decoded, so a URL
// inside a query value or a JSON text inside a JSON text is seen as well):
// - a URL's user information: the password of "scheme://user:password@host"
//   up to the last "@" of the URL, which ends at the quote that opened it or
//   at blanks before the next "scheme://" (so a password holding "@", "/",
//   "://", blanks or a line feed goes whole). Digits after the ":" are a port
//   before "?", "#", a blank or the end, and before "/" after a host name (one
//   with a dot, or "localhost") or when a blank, "?" or "#" comes before the
//   "@" ("http://localhost:8080/api?email=a@b"). Web addresses (http, https,
//   ws, wss, "git+https", ...) keep "user:@", and there the user alone
//   ("https://TOKEN@host") is a token and goes too;
// - a value named for a credential: "name=value" in queries (and a URL's
//   fragment), JDBC, ODBC, ADO.NET and DSN strings and command lines, the
//   "code" and "key" in a URL's query ("?code=", "&code=": a function key or
//   an authorization code; "?key=": an API key) as well (a query's value
//   ends at a blank); the
//   name at the start or after "?", "#", "&", ";", ":", ",", a blank, a quote
//   or an opening bracket (so a path such as "s3://b/key=2024/x.csv" stays;
//   braced, quoted or bare up to ";", "&", a line break, a closing quote or a
//   blank before the next "name="), never "==", "!=", "<=", ">="; a quoted
//   name and its value in JSON or a Python text ('"password": "pw"'); a
//   header or a YAML line ("Authorization: Basic ...", "X-Api-Key: k"), to
//   the end of its line or of its quotes;
// - a command line's option named for a credential and its value after a
//   blank ("--password pw"), and the password of curl's "-u user:password"
//   ("--user");
// - "Bearer <token>" anywhere;
// - Oracle's "user/password@connect" ("jdbc:oracle:thin:scott/tiger@...")
//   after an Oracle driver prefix; in an address (`Address::Host`) also
//   without one ("scott/tiger@dbhost:1521/orcl"), where the connect part is
//   a TNS descriptor ("@(DESCRIPTION=...)"), has a port or a service
//   ("host:1521/orcl", "host:1521:orcl") or is a name without dots (so
//   "docs/file@2x.png" stays). Elsewhere "user/name@example" is no login;
// - in a host's address, a login before the host with no scheme
//   ("ann:password@db.example");
// - a private key: the body of a "-----BEGIN <...>PRIVATE KEY-----" block
//   (any case, four dashes or more; "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY
//   ----") up to its "-----END" line (or the end of the text), and the lines
//   after PuTTY's "Private-Lines: <n>" up to its "Private-MAC" line.
// Reading a text takes time about proportional to its length, whatever it holds.
#pragma once

#include "gil.hpp"

namespace py = pybind11;

namespace tc {

// Whether a field, key or parameter name names a credential itself, by its
// words (runs of letters, split at digits, "_", "-", ".", any other character
// and camelCase): one of its words ends with password, passwd, passphrase,
// secret, token, credential, cookie, bearer, signature, authorization,
// apikey, accesskey, secretkey, privatekey, accountkey, sshkey, sslkey,
// tlskey, subscriptionkey, authkey or passcode (or their plurals, but for
// "tokens", a count), or is auth, oauth, sas, sig, pw, pwd, pass, cred,
// creds, hmac, pem, otp, totp, pin or jwt; or a word "key" follows a kind of
// key (api, access, secret, private, account, subscription, ssh, ssl, tls,
// hmac, encryption, ...); and no word after the last of these says what of
// the credential the name is about (a column, an id, a name, a count, a
// size, a length, bits, a level, a rate, a time, a flag, a path, a file, a
// pattern, a type, a method, a format, a version, an address: "token_col",
// "api_key_column", "pad_token_id", "keySizeBits", "sig_level",
// "pass_rate", "token_pattern", "password_file", "auth_url"). A name that
// starts with a flag's verb or a count's word (use, enable, is, has, max,
// num, ...: "use_auth", "max_token") names none; "key" alone is a key of a
// lookup (a URL query's "key=" is read as a credential there); keytab and
// keyfile name files (their values are paths). The words of a short list of
// known names of other things ("pin memory", "pass through", a tokenizer's
// "pad token", "unk token", "eos token", ...) count for nothing. So
// "password2", "db_password_2", "secret_value", "auth_header", "hmac_key",
// "X-API-Key", "fs.azure.sas.c.acc", "spark.hadoop.fs.s3a.secret.key" and
// "basicAuth" name one; "max_tokens", "tokenizer", "secretary",
// "auth_method", "cookie_policy", "sort_key", "password_hash_column",
// "spark.yarn.keytab" and "author" do not. Percent escapes and "\uXXXX"
// escapes are decoded first ("pass%77ord"). Anything but a text is no name.
bool is_credential_name(py::handle name);

// Whether a field or key name says where a service is: one of the
// connection records' address fields ("host", "dsn", "url", "connect_string",
// ...), alone or as the last words of the name ("oracle_dsn", "db_host",
// "connectString", "DB-Host"). Anything but a text is no name.
bool is_address_name(py::handle name);

// What a text stands as, where that lets it hold more forms: any text; the
// address of a host or database (a connection's address fields, whatever
// the connection's kind), where a login before the host needs no scheme
// ("ann:password@db.example") and Oracle's "user/password@connect" needs no
// driver prefix ("scott/tiger@dbhost:1521/orcl",
// "scott/tiger@(DESCRIPTION=...)").
enum class Address { None, Host };

// A text (str) with every credential it holds in a recognised form cleared:
// the value itself goes, the name, the quotes or braces around it and the
// rest of the text stay. The same object when there is none; any other value
// is returned as it is.
py::object text_without_credentials(py::handle text, Address address = Address::None);

// `value` with every credential it holds cleared, at any depth: texts as
// above (each read as `address`) (bytes and bytearrays read as UTF-8, keeping what is not); mappings
// (a key that marks a credential keeps the key, its value becomes None; text
// keys are scanned as texts; the value of a key that names where a service
// is, as a connection record's address field does, "dsn", "db_host",
// "connectString", is read as an address); lists, tuples, sets and frozensets (a pair
// whose first item is a name that marks a credential loses its second; a
// named tuple's item whose field name marks one becomes None); record objects
// (instances with fields, such as a SimpleNamespace, a dataclass, a pydantic
// model or a connection record) walked like mappings through their fields; a
// mapping {"name": <a name that marks a credential>, "value": ...} (a HAR
// header or cookie; "Name"/"Value", "Key"/"Value", "ParameterKey"/
// "ParameterValue" alike: its name is kept, "Key" too) loses its value;
// in a shallow copy. Enumeration members, numbers and frames are kept. New
// containers and copies are made only where something is cleared; `value`
// itself is never changed.
py::object without_credentials(py::handle value, Address address = Address::None);

}  // namespace tc
