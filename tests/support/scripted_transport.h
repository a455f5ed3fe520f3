// For tests of what goes over the wire without a server: a transport that records each request
// and answers from a script, or fails on demand as a broken connection would.
#pragma once

#include <deque>
#include <vector>

#include "autodesk/http_client.h"

namespace ferntide::testing {

class ScriptedTransport : public HttpTransport {
 public:
  HttpResponse perform(const HttpRequest& request) override {
    requests.push_back(request);
    if (fail) throw TransportError(request.method + " " + request.url + " failed: refused");
    if (answers.empty()) throw TransportError("no answer scripted for " + request.url);
    HttpResponse answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::vector<HttpRequest> requests;
  std::deque<HttpResponse> answers;
  bool fail = false;
};

}  // namespace ferntide::testing
