#pragma once
// A loopback release server for the download and repair flows: the latest
// manifest of one signed build, the file endpoint's 302 to a storage object,
// and the objects themselves with open-ended range requests. A test can
// change how an object is answered, and every request is kept.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/http_test_server.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "trust/strict_json.h"

namespace kaldo::test {

// Deterministic content of the given size that differs between seeds.
inline std::string patternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2166136261u ^ seed;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline std::string launcherConfigText(const std::string& base_url, const std::wstring& install_root,
                                      bool allow_http_localhost = true) {
  return "{\"schema_version\":1,\"base_url\":\"" + base_url + "\",\"channel\":\"stable\",\"install_root\":" +
         Json(wideToUtf8(install_root).value_or("")).dump() +
         ",\"trusted_key_id\":\"\",\"trusted_public_key_path\":\"\",\"entrypoint_override\":\"\","
         "\"allow_http_localhost\":" + (allow_http_localhost ? "true}" : "false}");
}

class ReleaseScene {
 public:
  // What the object of a file answers; the default serves the content, from
  // the range start when the request asks for one.
  using ObjectAnswer = std::function<ScriptedResponse(const std::string& content, std::optional<std::uint64_t> start)>;

  static constexpr const char* kEtag = "\"release-etag-1\"";

  // files: the build in manifest order; the first is the entry point and the
  // second the update program (see manifestPayload).
  explicit ReleaseScene(std::vector<PayloadFile> files, const std::string& build_id = "build-2")
      : files_(std::move(files)) {
    payload_ = *toCompactJson(manifestPayload(files_, build_id, "2.0.0"));
    envelope_ = signedEnvelope(payload_);
    server_.setHandler([this](const ReceivedRequest& request) { return answer(request); });
  }

  HttpTestServer& server() { return server_; }
  const std::string& envelope() const { return envelope_; }
  const std::vector<PayloadFile>& files() const { return files_; }

  // Changes how the object of file `index` answers from now on.
  void answerObject(std::size_t index, ObjectAnswer answer) {
    std::lock_guard lock(mutex_);
    object_answers_[index] = std::move(answer);
  }
  // The Range headers of the object requests of file `index`, in order ("" = none).
  std::vector<std::string> objectRanges(std::size_t index) const {
    std::vector<std::string> ranges;
    const std::string target = "/objects/" + testFileId(index);
    for (const ReceivedRequest& request : server_.requests()) {
      if (pathOf(request.target) == target) ranges.push_back(request.header("Range").value_or(""));
    }
    return ranges;
  }

  // From now on each redirect names a link of its own ("?link=N") that
  // serves one request; a link used before is answered 403, as a signed
  // storage link that has expired.
  void expireLinksAfterFirstUse() {
    std::lock_guard lock(mutex_);
    expiring_ = true;
  }
  // How many requests were refused as an expired link.
  unsigned expiredAnswers() const {
    std::lock_guard lock(mutex_);
    return expired_answers_;
  }

  static ScriptedResponse serve(const std::string& content, std::optional<std::uint64_t> start) {
    if (!start) return reply(200, content, {{"Content-Type", "application/octet-stream"}});
    if (*start >= content.size()) return reply(416);
    return reply(206, content.substr(*start),
                 {{"Content-Type", "application/octet-stream"},
                  {"Content-Range", "bytes " + std::to_string(*start) + "-" + std::to_string(content.size() - 1) +
                                        "/" + std::to_string(content.size())}});
  }

 private:
  static std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

  ScriptedResponse answer(const ReceivedRequest& request) {
    const std::string files_prefix = "/software-update/v1/builds/";
    if (request.target.rfind(files_prefix, 0) == 0) {
      const std::string id = request.target.substr(request.target.rfind('/') + 1);
      std::lock_guard lock(mutex_);
      const std::string link = expiring_ ? "?link=" + std::to_string(++links_) : "";
      return reply(302, {}, {{"Location", server_.origin() + "/objects/" + id + link}});
    }
    if (request.target.rfind("/objects/", 0) == 0) {
      {
        std::lock_guard lock(mutex_);
        if (expiring_ && !used_links_.insert(request.target).second) {
          ++expired_answers_;
          return reply(403, "link expired");
        }
      }
      for (std::size_t i = 0; i < files_.size(); ++i) {
        if (pathOf(request.target) != "/objects/" + testFileId(i)) continue;
        std::optional<std::uint64_t> start;
        if (auto range = request.header("Range")) {
          // "bytes=<start>-", the only form the downloader sends.
          start = std::stoull(range->substr(6));
        }
        ObjectAnswer custom;
        {
          std::lock_guard lock(mutex_);
          if (auto it = object_answers_.find(i); it != object_answers_.end()) custom = it->second;
        }
        return custom ? custom(files_[i].content, start) : serve(files_[i].content, start);
      }
      return reply(404);
    }
    const std::string body = "{\"request_id\":\"r-1\",\"data\":{\"manifest\":" + envelope_ + "}}";
    return reply(200, body, {{"Content-Type", "application/json"}, {"ETag", kEtag}});
  }

  std::vector<PayloadFile> files_;
  std::string payload_;
  std::string envelope_;
  mutable std::mutex mutex_;
  std::map<std::size_t, ObjectAnswer> object_answers_;
  bool expiring_ = false;
  unsigned links_ = 0;
  std::set<std::string> used_links_;
  unsigned expired_answers_ = 0;
  HttpTestServer server_;
};

}  // namespace kaldo::test
