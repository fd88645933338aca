/*
 * Builds 200 JSON responses whose bodies are a sequence of pieces: a text head, the shared session
 * records joined by ",", and a text tail, or one whole prebuilt piece. changesReply makes its head
 * by encoding a cursor and full object, trimming its line feed and closing brace and reopening a
 * "sessions" array; the tail encodes the deleted ids and closes the object.
 */
#include "server/list_reply.h"

#include "api/json_codec.h"

namespace kavel::server {
namespace {

BodyPiece text(std::string s) {
  BodyPiece p;
  p.text = std::move(s);
  return p;
}

// A reply body without its final line feed, to be continued.
std::string open(const api::Json& j) {
  std::string s = api::encodeCompact(j);
  s.pop_back();
  return s;
}

Response json(std::string head, EncodedSessions sessions, std::string tail) {
  Response r;
  r.status = 200;
  r.headers.set("Content-Type", "application/json");
  r.body.push_back(text(std::move(head)));
  r.body.push_back(joinedPiece(std::move(sessions), ","));
  r.body.push_back(text(std::move(tail)));
  return r;
}

}  // namespace

Response listReply(EncodedSessions sessions) { return json("[", std::move(sessions), "]\n"); }

Response listReply(BodyPiece body) {
  Response r;
  r.status = 200;
  r.headers.set("Content-Type", "application/json");
  r.body.push_back(std::move(body));
  return r;
}

Response changesReply(const std::string& cursor, bool full, EncodedSessions sessions,
                      const std::vector<std::string>& deleted) {
  api::Json head = api::Json::object();
  head["cursor"] = cursor;
  head["full"] = full;
  std::string before = open(head);
  before.pop_back();  // the object's "}": the sessions and the deletions follow
  before += ",\"sessions\":[";
  // The deleted ids are encoded as a JSON array, its line feed dropped, and the object closed with
  // "}" and a line feed.
  std::string after = "],\"deleted\":" + open(api::toJson(deleted)) + "}\n";
  return json(std::move(before), std::move(sessions), std::move(after));
}

}  // namespace kavel::server
