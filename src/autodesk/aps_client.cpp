// ApsClient's Data Management reads: request primitives, paging, records and their sort.
#include "autodesk/aps_client.h"

#include <unicode/ucnv.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/find.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <locale>
#include <map>

#include "common/diagnostics.h"
#include "common/escape_controls.h"
#include "common/text.h"
#include "common/error.h"

namespace ferntide {

namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw MalformedAnswerError("Malformed APS answer: " + what + ".");
}

const Json& as_object(const Json& value, const std::string& path) {
  if (!value.is_object()) malformed("'" + path + "' is not an object");
  return value;
}

// A member that must be present; `path` names it in the failure text.
const Json& required(const Json& object, const std::string& key, const std::string& path) {
  as_object(object, path.empty() ? "answer" : path);
  auto it = object.find(key);
  if (it == object.end())
    malformed("missing member '" + (path.empty() ? key : path + "." + key) + "'");
  return *it;
}

// A member whose absence means `fallback`; a present null stays null.
const Json& optional(const Json& object, const std::string& key, const std::string& path,
                     const Json& fallback) {
  as_object(object, path.empty() ? "answer" : path);
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

std::string join_path(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// An optional member that, when present, must be an object.
const Json& optional_object(const Json& object, const std::string& key, const std::string& path) {
  static const Json empty = Json::object();
  const Json& value = optional(object, key, path, empty);
  return as_object(value, join_path(path, key));
}

// An optional member that, when present, must be an array.
const Json& optional_array(const Json& object, const std::string& key, const std::string& path) {
  static const Json empty = Json::array();
  const Json& value = optional(object, key, path, empty);
  if (!value.is_array()) malformed("'" + join_path(path, key) + "' is not an array");
  return value;
}

// A relationship id (null or non-empty text) as an optional id.
std::optional<std::string> id_text(const Json& id) {
  if (id.is_null()) return std::nullopt;
  return id.get<std::string>();
}

// "A, else B": A unless it is blank.
const Json& else_(const Json& a, const Json& b) { return is_blank(a) ? b : a; }

// A record value as text for comparisons: blank as "", strings unchanged, others serialised.
std::string text_of(const Json& value) {
  if (is_blank(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The charset parameter of a Content-Type header, or "".
std::string charset_of(const std::optional<std::string>& content_type) {
  if (!content_type) return "";
  const auto found =
      boost::algorithm::ifind_first(*content_type, "charset=", std::locale::classic());
  if (found.empty()) return "";
  std::string value(found.end(), content_type->end());
  value = value.substr(0, value.find(';'));
  std::erase(value, '"');
  std::erase(value, ' ');
  return value;
}

// The body as UTF-8 text, decoded from the declared charset (UTF-8 when none or unknown).
std::string body_text(const HttpResponse& response) {
  const std::string charset = charset_of(response.header("Content-Type"));
  if (charset.empty() || unicode_lower(charset) == "utf-8" || unicode_lower(charset) == "utf8") {
    return to_valid_utf8(response.body);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::string out(response.body.size() * 4 + 4, '\0');
  const int32_t n =
      ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                   response.body.data(), static_cast<int32_t>(response.body.size()), &status);
  if (U_FAILURE(status)) return to_valid_utf8(response.body);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Parses a 2xx body; anything else becomes the RpcError of the error mapping.
Json checked_json(const HttpResponse& response) {
  require_success(response);
  try {
    return parse_json_bounded(response.body);
  } catch (const Json::parse_error& e) {
    malformed("the body is not JSON (" + failure_message(e) + ")");
  } catch (const JsonDepthError& e) {
    malformed(std::string("the body is not usable JSON (") + e.what() + ")");
  }
}

// Whether `full` is `stem` (ignoring case), a dot and an extension of ASCII letters, digits,
// "_" or "-".
bool is_stem_with_extension(const std::string& stem, const std::string& full) {
  const auto dot = full.rfind('.');
  if (stem.empty() || dot == std::string::npos || dot + 1 == full.size()) return false;
  const bool plain_extension =
      std::all_of(full.begin() + static_cast<std::ptrdiff_t>(dot) + 1, full.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
      });
  return plain_extension && unicode_lower(full.substr(0, dot)) == unicode_lower(stem);
}

// Builds each element of `data` (optional, default empty array) into a record; `keep`
// (optional) decides which records join.
template <class Record>
void append_records(const Json& answer, std::vector<Record>& records,
                    const std::function<Record(const Json&)>& build,
                    const std::function<bool(const Record&)>& keep = {}) {
  for (const Json& element : optional_array(answer, "data", "")) {
    Record record = build(element);
    if (!keep || keep(record)) records.push_back(std::move(record));
  }
}

}  // namespace

void throw_for_status(const HttpResponse& response) {
  std::string message = escape_controls(trim_unicode(body_text(response)));
  if (message.empty()) message = "HTTP " + std::to_string(response.status);
  RpcError error(JSONRPC_INTERNAL_ERROR, std::move(message));
  error.kind = failure_kind_for_status(response.status);
  throw error;
}

void require_success(const HttpResponse& response) {
  if (!succeeded(response)) throw_for_status(response);
}

std::string percent_encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

namespace {

// What a list id keeps as written. The list paths take ids as the service gives them, so this
// is wider than Boost.URL's path characters: only what could leave the segment or change the
// request is escaped, and other bytes (UTF-8 included) stay raw.
struct ListSegmentChars {
  constexpr bool operator()(char c) const noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F && c != '/' && c != '?' && c != '#' && c != '%' &&
           c != '\\';
  }
};

}  // namespace

std::string list_path_segment(std::string_view id) {
  // A whole "." or ".." would be removed as a dot segment and move the request up the path.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return boost::urls::encode(id, ListSegmentChars{});
}

namespace {

// Scheme, host and port of an absolute URL, lower-cased, with the scheme's default port filled in.
std::string origin_key(boost::urls::url_view url) {
  std::string key(url.scheme());
  key += "://";
  key += url.encoded_host();
  boost::algorithm::to_lower(key, std::locale::classic());
  if (url.port().empty()) {
    return key + (url.scheme_id() == boost::urls::scheme::https ? ":443" : ":80");
  }
  // A port out of range stays as written, so it can match nothing.
  return key + ":" +
         (url.port_number() != 0 ? std::to_string(url.port_number()) : std::string(url.port()));
}

}  // namespace

std::string resolve_service_link(const std::string& origin, const std::string& page_url,
                                 const std::string& href) {
  const auto reference = boost::urls::parse_uri_reference(href);
  if (!reference) malformed("'links.next.href' is not a URL");
  // A path without a leading slash ("data/v1/...") is how the service writes a path from the
  // API root; resolved against the page's own path it would land inside the folder's path.
  const bool root_relative = !reference->has_scheme() && !reference->has_authority() &&
                             !reference->is_path_absolute() && !reference->path().empty();
  const std::string base_text = root_relative ? origin + "/" : page_url;
  const auto base = boost::urls::parse_absolute_uri(base_text);
  if (!base) malformed("the page URL '" + base_text + "' is not absolute");
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) {
    malformed("'links.next.href' cannot be resolved");
  }
  target.remove_fragment();
  const auto api = boost::urls::parse_absolute_uri(origin);
  // The bearer token goes with every page request: it must never leave the API's origin.
  if (!api || target.has_userinfo() || origin_key(target) != origin_key(*api)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "The listing's next-page link leads to " +
                                               origin_key(target) + ", not to the APS API at " +
                                               origin + "; it was not followed.");
  }
  return std::string(target.buffer());
}

ApsClient::ApsClient(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
                     TransferOptions options, RetryPolicy retry)
    : auth_(auth),
      transport_(transport),
      http_(std::move(transport), std::move(retry)),
      options_(std::move(options)) {
  options_.connections =
      std::clamp(options_.connections, MIN_PARALLEL_CONNECTIONS, MAX_PARALLEL_CONNECTIONS);
}

std::unique_ptr<ApsClient> ApsClient::sibling() const {
  std::shared_ptr<HttpTransport> another = transport_->another();
  if (!another) return nullptr;
  auto client = std::make_unique<ApsClient>(auth_, std::move(another), options_,
                                            http_.retry_policy());
  client->token_gate_ = token_gate_;
  client->sibling_ = true;
  client->parallel_download_min_bytes_ = parallel_download_min_bytes_;
  client->download_stretch_bytes_ = download_stretch_bytes_;
  return client;
}

std::optional<HttpClient> ApsClient::worker_client(RetryPolicy retry) const {
  std::shared_ptr<HttpTransport> another = transport_->another();
  if (!another) return std::nullopt;
  return HttpClient(std::move(another), std::move(retry));
}

HttpResponse ApsClient::authorised_request(const std::string& method, const std::string& url,
                                           const HttpFields& headers, const std::string& body,
                                           const std::string& content_type) {
  auto send = [&](const std::string& token) {
    HttpFields all = {{"Authorization", "Bearer " + token}};
    all.insert(all.end(), headers.begin(), headers.end());
    try {
      return method == "GET" ? http_.get(url, all, reads_stopped_)
                             : http_.send(method, url, all, body, content_type);
    } catch (const TransportError& e) {
      NoAnswerError error(JSONRPC_INTERNAL_ERROR, e.what());
      error.kind = FailureKind::no_connection;
      throw error;
    }
  };
  const std::string token = current_token();
  HttpResponse response = send(token);
  if (response.status == 401) response = send(replacement_token(token));
  return response;
}

std::string ApsClient::current_token() {
  std::lock_guard lock(token_gate_->mutex);
  const auto now = std::chrono::steady_clock::now();
  if (sibling_ && !token_gate_->token.empty() && now - token_gate_->given < SIBLING_TOKEN_REUSE) {
    return token_gate_->token;
  }
  // A worker's client never signs in through the browser: its window belongs to the thread
  // that serves the viewer.
  token_gate_->token = auth_.ensure_access_token(
      noop_progress, sibling_ ? BrowserSignIn::elsewhere : BrowserSignIn::here);
  token_gate_->given = now;
  return token_gate_->token;
}

std::string ApsClient::replacement_token(const std::string& rejected) {
  std::lock_guard lock(token_gate_->mutex);
  // Another thread that saw the same token refused has replaced it already.
  if (sibling_ && !token_gate_->token.empty() && token_gate_->token != rejected) {
    return token_gate_->token;
  }
  token_gate_->token = auth_.replace_rejected_token(
      rejected, noop_progress, sibling_ ? BrowserSignIn::elsewhere : BrowserSignIn::here);
  token_gate_->given = std::chrono::steady_clock::now();
  return token_gate_->token;
}

Json ApsClient::get_json(const std::string& url) {
  return checked_json(authorised_request("GET", url));
}

Json ApsClient::post_json(const std::string& url, const Json& payload) {
  return checked_json(send_create(url, payload.dump(), "application/vnd.api+json",
                                  {{"Accept", "application/vnd.api+json"}}));
}

HttpResponse ApsClient::send_create(const std::string& url, const std::string& body,
                                    const std::string& content_type, const HttpFields& headers) {
  HttpResponse response;
  try {
    response = authorised_request("POST", url, headers, body, content_type);
  } catch (const NoAnswerError&) {
    throw UnclearCreate{std::current_exception(), std::nullopt};
  }
  // A 5xx may come from a gateway after the service acted; a 503 says it did not, and the
  // client has repeated it already.
  if (response.status >= 500 && response.status <= 599 &&
      !repeatable_status(response.status, RequestKind::creating)) {
    UnclearCreate unclear{nullptr, response.header("Retry-After")};
    try {
      throw_for_status(response);
    } catch (...) {
      unclear.error = std::current_exception();
    }
    throw unclear;
  }
  return response;
}

void ApsClient::collect_pages(const std::string& first_url,
                              const std::function<void(const Json&)>& on_page) {
  std::string url = first_url;
  const std::string origin = api_origin();
  while (true) {
    const Json answer = get_json(url);
    on_page(answer);
    const Json& links = optional_object(answer, "links", "");
    const Json& next = optional_object(links, "next", "links");
    static const Json null_value;
    const Json& href = optional(next, "href", "links.next", null_value);
    if (is_blank(href)) break;
    if (!href.is_string()) malformed("'links.next.href' is not a string");
    std::string next_url = resolve_service_link(origin, url, href.get<std::string>());
    // A page that names itself as the next one would be read forever.
    if (next_url == url) malformed("'links.next.href' names the page that carried it");
    url = std::move(next_url);
  }
}

std::vector<HubRecord> ApsClient::list_hubs() {
  const Json answer = get_json(api_origin() + "/project/v1/hubs");
  std::vector<HubRecord> records;
  append_records<HubRecord>(answer, records, hub_record);
  sort_records_by(records, &HubRecord::name);
  return records;
}

std::vector<ProjectRecord> ApsClient::list_projects(const std::string& hub_id) {
  std::vector<ProjectRecord> records;
  collect_pages(api_origin() + "/project/v1/hubs/" + list_path_segment(hub_id) + "/projects",
                [&records](const Json& answer) {
                  append_records<ProjectRecord>(answer, records, project_record);
                });
  sort_records_by(records, &ProjectRecord::name);
  return records;
}

std::vector<EntryRecord> ApsClient::list_top_folders(const std::string& hub_id,
                                                     const std::string& project_id) {
  const Json answer = get_json(api_origin() + "/project/v1/hubs/" + list_path_segment(hub_id) +
                               "/projects/" + list_path_segment(project_id) + "/topFolders");
  std::vector<EntryRecord> records;
  append_records<EntryRecord>(answer, records, entry);
  sort_records_by(records, &EntryRecord::display_name);
  return records;
}

std::vector<EntryRecord> ApsClient::list_folder_contents(const std::string& project_id, const std::string& folder_id,
                                     const std::optional<std::vector<std::string>>& object_types,
                                     const ExtensionFilter& extension_filter) {
  return folder_contents(project_id, folder_id, object_types, extension_filter, false);
}

std::vector<EntryRecord> ApsClient::folder_contents(
    const std::string& project_id, const std::string& folder_id,
    const std::optional<std::vector<std::string>>& object_types,
    const ExtensionFilter& extension_filter, bool tip_names) {
  std::string url = api_origin() + "/data/v1/projects/" + list_path_segment(project_id) +
                    "/folders/" + list_path_segment(folder_id) + "/contents";
  if (object_types && !object_types->empty()) {
    HttpFields params;
    for (const auto& type : *object_types) params.emplace_back("filter[type]", type);
    url = with_query(url, params);
  }
  std::function<bool(const EntryRecord&)> keep;
  if (extension_filter) {
    keep = [&extension_filter](const EntryRecord& record) {
      return !record.is_item() || extension_filter(record);
    };
  }
  // The tip versions that the pages include, by id: a tip's name is the item's file name where
  // the item's own display name lacks the extension. A listing needs none of this, so what is
  // not in the expected shape is passed over.
  std::map<std::string, Json> tips;
  const auto note_tips = [&tips](const Json& answer) {
    const Json& included = member_or_null(answer, "included");
    if (!included.is_array()) return;
    for (const Json& resource : included) {
      const Json& type = member_or_null(resource, "type");
      const Json& id = member_or_null(resource, "id");
      const Json& attributes = member_or_null(resource, "attributes");
      if (type.is_string() && type.get<std::string>() == "versions" && id.is_string() &&
          attributes.is_object()) {
        tips[id.get<std::string>()] = attributes;
      }
    }
  };
  const auto build = [&tips, tip_names](const Json& resource) {
    EntryRecord record = entry(resource);
    if (!record.is_item()) return record;
    Json tip_id;
    try {
      tip_id = relationship_id(resource, "tip");
    } catch (const MalformedAnswerError&) {
      // An unreadable tip reference leaves the entry as the item alone names it.
    }
    const auto tip = tip_id.is_string() ? tips.find(tip_id.get<std::string>()) : tips.end();
    static const Json null_value;
    const Json& tip_name = tip == tips.end() ? null_value : member_or_null(tip->second, "name");
    const Json& tip_display_name =
        tip == tips.end() ? null_value : member_or_null(tip->second, "displayName");
    record.display_name = with_extension(record.display_name, {&tip_name});
    if (tip != tips.end()) {
      record.version_number = member_or_null(tip->second, "versionNumber");
      record.last_modified_time_utc = member_or_null(tip->second, "lastModifiedTime");
      record.last_modified_user_name = member_or_null(tip->second, "lastModifiedUserName");
      record.storage_size = member_or_null(tip->second, "storageSize");
    }
    if (tip_names) {
      record.tip_display_name = tip_display_name;
      record.tip_name = tip_name;
    }
    return record;
  };
  std::vector<EntryRecord> records;
  collect_pages(url, [&](const Json& answer) {
    note_tips(answer);
    append_records<EntryRecord>(answer, records, build, keep);
  });
  sort_records_by(records, &EntryRecord::display_name);
  return records;
}

ItemRecord ApsClient::get_item(const std::string& project_id, const std::string& item_id) {
  const Json answer = get_json(api_origin() + "/data/v1/projects/" + percent_encode(project_id) +
                               "/items/" + percent_encode(item_id) + "?include=tip");
  return item_record(answer);
}

HubRecord ApsClient::hub_record(const Json& hub) {
  const Json& attributes = required(hub, "attributes", "data[]");
  HubRecord record;
  record.id = required(hub, "id", "data[]");
  record.name = required(attributes, "name", "data[].attributes");
  record.extension_type = required(required(attributes, "extension", "data[].attributes"), "type",
                                   "data[].attributes.extension");
  if (const auto region = attributes.find("region"); region != attributes.end()) {
    record.region = *region;
  }
  return record;
}

ProjectRecord ApsClient::project_record(const Json& project) {
  // A project carries a hub's members, then its root folder.
  HubRecord hub = hub_record(project);
  const Json& relationships = required(project, "relationships", "data[]");
  const Json& root = required(relationships, "rootFolder", "data[].relationships");
  const Json& root_data = required(root, "data", "data[].relationships.rootFolder");
  return {std::move(hub.id), std::move(hub.name), std::move(hub.extension_type),
          required(root_data, "id", "data[].relationships.rootFolder.data")};
}

ItemRecord ApsClient::item_record(const Json& answer) {
  const Json& item = as_object(required(answer, "data", ""), "data");
  const Json& item_attributes = optional_object(item, "attributes", "data");
  const Json parent_folder_id = relationship_id(item, "parent");
  const Json tip_id = relationship_id(item, "tip");

  const Json* tip = nullptr;
  if (!tip_id.is_null()) {
    for (const Json& included : optional_array(answer, "included", "")) {
      as_object(included, "included[]");
      const Json& type = member_or_null(included, "type");
      if (type.is_string() && type.get<std::string>() == "versions" &&
          member_or_null(included, "id") == tip_id) {
        tip = &included;
        break;
      }
    }
  }

  const Json& item_id_value = required(item, "id", "data");
  const Json& item_display_name = member_or_null(item_attributes, "displayName");
  ItemRecord record;
  record.id = item_id_value;
  if (tip) {
    const Json& tip_attributes = optional_object(*tip, "attributes", "included[]");
    const Json& tip_name = member_or_null(tip_attributes, "name");
    record.display_name =
        with_extension(else_(member_or_null(tip_attributes, "displayName"),
                             else_(tip_name, else_(item_display_name, item_id_value))),
                       {&tip_name, &item_display_name});
    record.hidden = !is_blank(member_or_null(item_attributes, "hidden"));
    // The tip was found by this id, so it is text.
    record.version_id = tip_id.get<std::string>();
    record.storage_id = id_text(relationship_id(*tip, "storage"));
    record.version_number = member_or_null(tip_attributes, "versionNumber");
    record.last_modified_time_utc = member_or_null(tip_attributes, "lastModifiedTime");
    record.last_modified_user_name = member_or_null(tip_attributes, "lastModifiedUserName");
    record.storage_size = member_or_null(tip_attributes, "storageSize");
  } else {
    record.display_name =
        else_(item_display_name, else_(member_or_null(item_attributes, "name"), item_id_value));
    record.hidden = true;
  }
  record.parent_folder_id = id_text(parent_folder_id);
  return record;
}

EntryRecord ApsClient::entry(const Json& item) {
  EntryRecord record;
  record.id = required(item, "id", "data[]");
  record.type = required(item, "type", "data[]");
  const Json& attributes = as_object(required(item, "attributes", "data[]"), "data[].attributes");
  static const Json empty_text = "";
  const Json& name = member_or_null(attributes, "name");
  record.display_name = else_(member_or_null(attributes, "displayName"), else_(name, empty_text));
  record.name = name;
  const Json& extension = optional_object(attributes, "extension", "data[].attributes");
  record.extension_type = optional(extension, "type", "data[].attributes.extension", empty_text);
  return record;
}

Json ApsClient::relationship_id(const Json& data, const std::string& name) {
  const Json& relationships = optional_object(data, "relationships", "resource");
  const Json& relationship = optional_object(relationships, name, "resource.relationships");
  static const Json null_value;
  const Json& r = optional(relationship, "data", "resource.relationships." + name, null_value);
  const Json* reference = nullptr;
  if (r.is_object()) {
    reference = &r;
  } else if (r.is_array() && !r.empty()) {
    reference = &as_object(r.front(), "resource.relationships." + name + ".data[0]");
  }
  if (!reference) return nullptr;
  const Json& id = member_or_null(*reference, "id");
  if (id.is_string() && !id.get<std::string>().empty()) return id;
  return nullptr;
}

bool ApsClient::entry_name_matches(const EntryRecord& entry, const std::string& expected_name) {
  const std::string expected = unicode_lower(expected_name);
  return expected == unicode_lower(text_of(entry.display_name)) ||
         expected == unicode_lower(text_of(entry.name));
}

Json ApsClient::with_extension(const Json& chosen, std::initializer_list<const Json*> candidates) {
  if (!chosen.is_string()) return chosen;
  const std::string& stem = chosen.get_ref<const std::string&>();
  for (const Json* candidate : candidates) {
    if (candidate != nullptr && candidate->is_string() &&
        is_stem_with_extension(stem, candidate->get_ref<const std::string&>())) {
      return *candidate;
    }
  }
  return chosen;
}

}  // namespace ferntide
