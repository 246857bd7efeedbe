// TRVConn: connection kinds, with their display names and icons.
#include "basekinds.hpp"

#include <algorithm>

namespace basekinds {
namespace {

// The full set of kinds. The tables below name members by these same texts, so a new kind also
// needs a row in kNames and kIcons, or get_name and get_icon_path raise ValueError for it.
const std::vector<const char*> kKinds = {
    "DISKVIEW", "WORKER_FILE", "S3",        "REDSHIFT",  "ATHENA",        "SNOWFLAKE",
    "HIVE",     "POSTGRESQL",  "MYSQL",     "SQLITE",    "MSSQL",         "ORACLE",
    "ELASTICSEARCH", "OPENSEARCH", "TRINO", "DREMIO",    "HANA",          "TERADATA",
    "DB2",      "DYNAMODB",    "COCKROACHDB", "CLOUDERA", "CUSTOM_DB",    "IN_MEMORY"};

// Holds every kind except DISKVIEW, WORKER_FILE, S3 and IN_MEMORY. Membership is all that counts
// here; the order has no effect on is_relational.
const std::vector<const char*> kRelational = {
    "SQLITE", "POSTGRESQL", "ATHENA", "MSSQL", "CUSTOM_DB", "OPENSEARCH", "ELASTICSEARCH",
    "HIVE",   "ORACLE",     "SNOWFLAKE", "REDSHIFT", "MYSQL", "TRINO", "DREMIO", "HANA",
    "TERADATA", "DB2", "DYNAMODB", "COCKROACHDB", "CLOUDERA"};

// Each kind here is also in kRelational, so a kind with is_extension true has is_relational true
// as well.
const std::vector<const char*> kExtension = {
    "ATHENA", "HIVE", "MSSQL", "ORACLE", "OPENSEARCH", "ELASTICSEARCH",
    "HANA",   "TERADATA", "DB2", "DYNAMODB", "COCKROACHDB", "CLOUDERA"};

// Kind and display name, one row for each entry of kKinds. The order is the one callers see in
// TRVConnNames.name_list, because table copies the rows as they stand.
const std::pair<const char*, const char*> kNames[] = {
    {"DISKVIEW", "Local Files"},     {"WORKER_FILE", "Worker Files"}, {"S3", "S3"},
    {"SQLITE", "SQLite"},            {"MYSQL", "MySQL"},              {"POSTGRESQL", "PostgreSQL"},
    {"REDSHIFT", "Amazon Redshift"}, {"TRINO", "Trino (Presto)"},     {"DREMIO", "Dremio"},
    {"ATHENA", "Amazon Athena"},     {"SNOWFLAKE", "Snowflake"},      {"MSSQL", "SQL Server"},
    {"ORACLE", "Oracle"},            {"HIVE", "Hive (Hadoop)"},       {"ELASTICSEARCH", "ElasticSearch"},
    {"OPENSEARCH", "OpenSearch"},    {"HANA", "SAP HANA"},            {"TERADATA", "Teradata"},
    {"DB2", "IBM DB2"},              {"DYNAMODB", "DynamoDB"},        {"COCKROACHDB", "CockroachDB"},
    {"CLOUDERA", "Cloudera"},        {"CUSTOM_DB", "Other DB"},       {"IN_MEMORY", "In Memory"}};

// Adjacent string literals join at compile time, so ICON("s3.svg") is the single constant
// ":/rc/img/explorer_types/s3.svg". The argument must therefore be a literal, not a variable.
#define ICON(file) ":/rc/img/explorer_types/" file
// Also one row for each kind, but in its own order, so rows must not be paired with kNames by
// position. DISKVIEW and IN_MEMORY share laptop.png.
const std::pair<const char*, const char*> kIcons[] = {
    {"DISKVIEW", ICON("laptop.png")},       {"WORKER_FILE", ICON("cloud-data.png")},
    {"S3", ICON("s3.svg")},                 {"SQLITE", ICON("sqlite.png")},
    {"MYSQL", ICON("mysql.png")},           {"POSTGRESQL", ICON("postgresql.svg")},
    {"REDSHIFT", ICON("redshift.png")},     {"ATHENA", ICON("athena.png")},
    {"SNOWFLAKE", ICON("snowflake.png")},   {"MSSQL", ICON("mssql.png")},
    {"ORACLE", ICON("oracle.png")},         {"HIVE", ICON("hive.png")},
    {"ELASTICSEARCH", ICON("elasticsearch.png")}, {"OPENSEARCH", ICON("opensearch.png")},
    {"TRINO", ICON("trino.png")},           {"DREMIO", ICON("dremio.png")},
    {"HANA", ICON("hana.png")},             {"TERADATA", ICON("teradata.png")},
    {"DB2", ICON("db2.png")},               {"DYNAMODB", ICON("dynamodb.png")},
    {"COCKROACHDB", ICON("cockroachdb.png")}, {"CLOUDERA", ICON("cloudera.png")},
    {"CUSTOM_DB", ICON("database.png")},    {"IN_MEMORY", ICON("laptop.png")}};
#undef ICON

// Whether the member equals (as text) one of `kinds`.
bool member_in(py::handle member, const std::vector<const char*>& kinds) {
    for (const char* k : kinds) {
        // This is Python's == between the member and a new str, so an error raised by the
        // comparison comes out as an exception rather than as false.
        if (member.equal(py::str(k))) return true;
    }
    return false;
}

py::object is_relational(py::handle self) { return py::bool_(member_in(self, kRelational)); }
py::object is_extension(py::handle self) { return py::bool_(member_in(self, kExtension)); }
// A member is no exact str, so to_text goes through its __str__, and the result is then lowered; a
// text of "MSSQL" gives "mssql".
py::object extension_name(py::handle self) { return tc::lower(tc::to_text(self)); }

// Builds the Python list of (member, text) tuples from a C++ table. Each kind is read as an
// attribute of the finished enum class, so a row naming no member raises AttributeError during
// registration. N is deduced from the array, so adding a row needs no change here.
template <size_t N>
py::list table(py::handle conn, const std::pair<const char*, const char*> (&rows)[N]) {
    py::list out;
    for (const auto& [kind, value] : rows) out.append(py::make_tuple(conn.attr(kind), py::str(value)));
    return out;
}

// Walks `cls.<table_name>` and returns the value of the first entry whose kind
// matches; `match(kind)` decides.
template <typename Match>
py::object lookup_entry(py::handle cls, const char* table_name, Match&& match) {
    // The rows are read from the class at call time, not from the C++ tables, so a subclass that
    // replaces the list, or a change to the list itself, takes effect in the lookups.
    py::object rows = cls.attr(table_name);
    for (py::handle entry : rows) {
        auto [kind, value] = tc::unpack2(entry);
        if (match(kind)) return value;
    }
    // A null object means that nothing matched, which stays distinct from an entry whose value is
    // None. Callers must test it before use.
    return py::object();
}

// The value of the entry of `cls.<table_name>` whose kind equals `conn_type`.
py::object by_kind(py::handle cls, py::handle conn_type, const char* table_name) {
    // An empty or None conn_type is stopped by this assertion, apart from the ValueError that an
    // unknown kind gets below.
    tc::host_assert(tc::truthy(conn_type));
    // The first equal entry wins, so a later duplicate of a kind would never be returned.
    py::object found = lookup_entry(cls, table_name, [&](const py::object& kind) { return kind.equal(conn_type); });
    if (!found) tc::raise(PyExc_ValueError, tc::format(conn_type) + " is not a valid connection type");
    return found;
}

py::object get_name(py::handle cls, py::handle conn_type) { return by_kind(cls, conn_type, "name_list"); }
py::object get_icon_path(py::handle cls, py::handle conn_type) { return by_kind(cls, conn_type, "icon_path"); }

// The display name of the kind whose text equals `conn_type_str` without
// regard to case.
py::object get_name_with_str(py::handle cls, py::handle conn_type_str) {
    tc::host_assert(tc::chars(conn_type_str).length > 0);
    // The wanted text is lowered once, and each kind is lowered inside the match, so "mysql",
    // "MySQL" and "MYSQL" all find the kind MYSQL and return "MySQL". It is the kind that is
    // compared, not the display name: "PostgreSQL" matches, but "SQL Server" does not, since its
    // kind is MSSQL.
    py::str wanted = tc::lower(conn_type_str);
    py::object found = lookup_entry(cls, "name_list", [&](const py::object& kind) {
        return tc::text_equal(tc::lower(tc::to_text(kind)), wanted);
    });
    if (!found) {
        tc::raise(PyExc_ValueError, std::string(tc::utf8(conn_type_str)) + " is not a valid connection type");
    }
    return found;
}

}  // namespace

// TRVConn must be built before the other two classes, because table reads its members to fill
// name_list and icon_path. Both lists are class attributes made once here, and the class methods
// search them on each call.
void register_connections(py::module_& m) {
    tc::ClassBuilder b = tc::str_enum(m, "TRVConn", kKinds);
    b.doc("Kinds of data connection.");
    tc::add_from_value(b);
    tc::add_upper_str(b);
    b.property("is_relational", is_relational, nullptr, "Whether the kind is a relational source.");
    b.property("is_extension", is_extension, nullptr, "Whether the kind is an extension kind.");
    b.property("extension_name", extension_name, nullptr, "The kind's text in lower case.");
    py::object conn = b.build();

    tc::ClassBuilder names(m, "TRVConnNames");
    names.doc("Display names of the connection kinds.");
    names.attr("name_list", table(conn, kNames));
    names.classmethod("get_name", {"conn_type"}, get_name, "The display name of a connection kind.");
    names.classmethod("get_name_with_str", {{"conn_type_str", tc::Str}}, get_name_with_str,
                      "The display name of the kind whose value equals the text, in any case.");
    names.build();

    tc::ClassBuilder icons(m, "TRVConnIcons");
    icons.doc("Icon resource paths of the connection kinds.");
    icons.attr("icon_path", table(conn, kIcons));
    icons.classmethod("get_icon_path", {"conn_type"}, get_icon_path, "The icon path of a connection kind.");
    icons.build();
}

}  // namespace basekinds
