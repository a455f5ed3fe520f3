// The admin endpoint under /__admin/: a test tool without authentication that sets switches,
// injects faults, reads the request log and reaches into the stored state.
#include <chrono>

#include "emulator.h"

namespace aps_emulator {

namespace {

constexpr const char* kJson = "application/json";

void bad_request(httplib::Response& res, const std::string& message) {
  res.status = 400;
  res.set_content(Json({{"error", message}}).dump(), kJson);
}

Json body_json(const httplib::Request& req) {
  return req.body.empty() ? Json::object() : ferntide::parse_json_bounded(req.body);
}

}  // namespace

void Emulator::get_config(const Request&, Response& res) {
  res.set_content(config().to_json().dump(), kJson);
}

void Emulator::merge_config(const Request& req, Response& res) {
  try {
    std::lock_guard lock(config_mutex_);
    Config changed = config_;
    changed.merge(body_json(req));
    config_ = changed;
    res.set_content(config_.to_json().dump(), kJson);
  } catch (const std::exception& e) {
    bad_request(res, e.what());
  }
}

void Emulator::count_held(const Request&, Response& res) {
  res.set_content(Json({{"held", faults_.held()}}).dump(), kJson);
}

void Emulator::release(const Request&, Response& res) {
  faults_.release();
  res.set_content("{}", kJson);
}

void Emulator::reset(const Request&, Response& res) {
  faults_.reset();
  {
    std::lock_guard lock(config_mutex_);
    config_ = Config{};
  }
  res.set_content("{}", kJson);
}

void Emulator::list_faults(const Request&, Response& res) {
  res.set_content(faults_.list().dump(), kJson);
}

void Emulator::add_fault(const Request& req, Response& res) {
  try {
    const Fault fault = Fault::from_json(body_json(req));
    faults_.add(fault);
    res.set_content(fault.to_json().dump(), kJson);
  } catch (const std::exception& e) {
    bad_request(res, e.what());
  }
}

void Emulator::clear_faults(const Request&, Response& res) {
  faults_.clear();
  res.set_content("{}", kJson);
}

void Emulator::list_requests(const Request&, Response& res) {
  // A request line may carry any bytes: those that are not UTF-8 are shown as U+FFFD.
  res.set_content(faults_.requests().dump(-1, ' ', false, Json::error_handler_t::replace), kJson);
}

void Emulator::clear_requests(const Request&, Response& res) {
  faults_.clear_requests();
  res.set_content("{}", kJson);
}

void Emulator::set_item_hidden(const Request& req, Response& res) {
  try {
    Json body = body_json(req);
    std::string id = body.at("item_id").get<std::string>();
    std::lock_guard lock(store_.data_mutex);
    Item* item = store_.find_item(id);
    if (!item) {
      res.status = 404;
      res.set_content(Json({{"error", "no item '" + id + "'"}}).dump(), kJson);
      return;
    }
    item->hidden = body.value("hidden", true);
    store_.save_data();
    res.set_content(Json({{"item_id", id}, {"hidden", item->hidden}}).dump(), kJson);
  } catch (const std::exception& e) {
    bad_request(res, e.what());
  }
}

// {"client_id", "redirect_uris": [...]}: the callback URLs registered for that client id,
// replacing earlier ones; an empty list takes every http(s) redirect URI again.
void Emulator::set_redirect_uris(const Request& req, Response& res) {
  try {
    Json body = body_json(req);
    std::string client_id = body.at("client_id").get<std::string>();
    auto uris = body.at("redirect_uris").get<std::vector<std::string>>();
    std::lock_guard lock(store_.auth_mutex);
    if (uris.empty()) {
      store_.redirect_uris.erase(client_id);
    } else {
      store_.redirect_uris[client_id] = uris;
    }
    store_.save_auth();
    res.set_content(Json({{"client_id", client_id}, {"redirect_uris", uris}}).dump(), kJson);
  } catch (const std::exception& e) {
    bad_request(res, e.what());
  }
}

// A token without the browser round trip, for tests that are not about signing in.
void Emulator::issue_test_tokens(const Request& req, Response& res) {
  try {
    Json body = body_json(req);
    Config c = config();
    std::string client_id = body.value("client_id", "emulator-test-client");
    std::string scope = body.value("scope", "data:read data:write data:create");
    std::lock_guard lock(store_.auth_mutex);
    const Token& access = store_.issue_access_token(client_id, scope, c.expires_in);
    Json answer = {
        {"access_token", access.value}, {"token_type", "Bearer"}, {"expires_in", c.expires_in}};
    const Token& refresh =
        store_.issue_refresh_token(client_id, scope, c.refresh_token_expires_in.value_or(1296000));
    answer["refresh_token"] = refresh.value;
    if (c.refresh_token_expires_in)
      answer["refresh_token_expires_in"] = *c.refresh_token_expires_in;
    store_.save_auth();
    res.set_content(answer.dump(), kJson);
  } catch (const std::exception& e) {
    bad_request(res, e.what());
  }
}

// Expires one token (access or refresh) by value, or with no value every access token.
void Emulator::expire_uploads(const Request&, Response& res) {
  std::lock_guard lock(store_.storage_mutex);
  const auto past = now_seconds() - 1;
  for (auto& [key, session] : uploads_) session.expires_at = past;
  save_uploads();
  res.set_content(Json({{"expired", uploads_.size()}}).dump(), kJson);
}

void Emulator::expire_tokens(const Request& req, Response& res) {
  try {
    Json body = body_json(req);
    std::string value = body.value("token", "");
    std::lock_guard lock(store_.auth_mutex);
    int expired = 0;
    auto past = now_seconds() - 1;
    for (Token& t : store_.access_tokens) {
      if (value.empty() || t.value == value) t.expires_at = past, ++expired;
    }
    for (Token& t : store_.refresh_tokens) {
      if (!value.empty() && t.value == value) t.expires_at = past, ++expired;
    }
    store_.save_auth();
    res.set_content(Json({{"expired", expired}}).dump(), kJson);
  } catch (const std::exception& e) {
    bad_request(res, e.what());
  }
}

// Revokes one token (access or refresh) by value, or with no value every access token: unlike
// an expired one, the client's own stamp still says valid, and the service answers its next
// use as it does for any token it does not know (401 on the API, invalid_grant on refresh).
void Emulator::revoke_tokens(const Request& req, Response& res) {
  try {
    Json body = body_json(req);
    std::string value = body.value("token", "");
    std::lock_guard lock(store_.auth_mutex);
    const auto before = store_.access_tokens.size() + store_.refresh_tokens.size();
    std::erase_if(store_.access_tokens,
                  [&](const Token& t) { return value.empty() || t.value == value; });
    if (!value.empty()) store_.revoke_refresh_token(value);
    const auto revoked = before - store_.access_tokens.size() - store_.refresh_tokens.size();
    store_.save_auth();
    res.set_content(Json({{"revoked", revoked}}).dump(), kJson);
  } catch (const std::exception& e) {
    bad_request(res, e.what());
  }
}

// The whole state, for tests that need ids or want to check what a push stored.
void Emulator::get_state(const Request&, Response& res) {
  std::lock_guard lock(store_.data_mutex);
  Json items = Json::array();
  for (const Item& item : store_.items) {
    Json versions = Json::array();
    for (const Version& v : item.versions) {
      versions.push_back({{"id", v.id},
                          {"number", v.number},
                          {"name", v.name},
                          {"storage_id", v.storage_id},
                          {"size", v.size},
                          {"create_time", v.create_time},
                          {"user_name", v.user_name}});
    }
    items.push_back({{"id", item.id},
                     {"project_id", item.project_id},
                     {"folder_id", item.folder_id},
                     {"display_name", item.display_name},
                     {"hidden", item.hidden},
                     {"versions", versions}});
  }
  Json folders = Json::array();
  for (const Folder& f : store_.folders) {
    folders.push_back(
        {{"id", f.id}, {"project_id", f.project_id}, {"parent_id", f.parent_id}, {"name", f.name}});
  }
  Json hubs = Json::array(), projects = Json::array();
  for (const Hub& h : store_.hubs) hubs.push_back({{"id", h.id}, {"name", h.name}});
  for (const Project& p : store_.projects) {
    projects.push_back({{"id", p.id},
                        {"hub_id", p.hub_id},
                        {"name", p.name},
                        {"root_folder_id", p.root_folder_id}});
  }
  res.set_content(
      Json({{"hubs", hubs}, {"projects", projects}, {"folders", folders}, {"items", items}}).dump(),
      kJson);
}

}  // namespace aps_emulator
