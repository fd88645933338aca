// The pure parts of the daemon passes: links over derived project ids, and the report of
// projects that exist on the server but not here.
#include <gtest/gtest.h>

#include "api/records.h"
#include "daemon/passes.h"

namespace kavel::daemon {
namespace {

TEST(ApplyLinks, LinksOverrideAndAddButNeverWithEmptyFields) {
  ProjectMap projects{{"/w/tool", "tool"}, {"/w/other", "other"}};
  applyLinks(projects,
             {{"/w/tool", "Tool-renamed"}, {"/w/new", "newid"}, {"/w/other", ""}, {"", "orphan"}});
  EXPECT_EQ(projects,
            (ProjectMap{{"/w/tool", "Tool-renamed"}, {"/w/other", "other"}, {"/w/new", "newid"}}));
}

api::Session session(std::string id, std::string projectID, std::string host) {
  api::Session s;
  s.ID = std::move(id);
  s.ProjectID = std::move(projectID);
  s.Host = std::move(host);
  return s;
}

TEST(Unreconciled, CountsForeignUnknownUnrestoredSessionsPerProject) {
  std::vector<api::Session> sessions{
      session("a1", "alpha", "other"), session("a2", "alpha", "other"),
      session("a3", "alpha", "third"), session("m1", "mine", "here"),   // pushed from here
      session("k1", "known", "other"),                                  // known project
      session("n1", "", "other"),                                       // no project
      session("r1", "beta", "other"),  session("r2", "beta", "other"),  // r1 restored
      session("Z1", "Zeta", "other"),
  };
  State st;
  st.Restored["r1"] = true;
  st.Restored["a3"] = false;  // only a true entry counts as restored
  auto counts = unreconciledCounts(sessions, {"known"}, "here", &st);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"Zeta", 1}, {"alpha", 3}, {"beta", 1}}));

  // Without a state, restored sessions count too.
  EXPECT_EQ(unreconciledCounts(sessions, {"known"}, "here", nullptr)["beta"], 2);
}

TEST(Unreconciled, ReportLinesInByteOrder) {
  EXPECT_EQ(unreconciledReport({}), "");
  EXPECT_EQ(unreconciledReport({{"b\"x", 1}, {"Tool", 3}}),
            "\n"
            "  3 session(s) under \"Tool\" are on the server but not here \u2014\n"
            "    cd into that project and run `kavel link` (or `kavel pull --project-id Tool`)\n"
            "  1 session(s) under \"b\\\"x\" are on the server but not here \u2014\n"
            "    cd into that project and run `kavel link` (or `kavel pull --project-id b\"x`)\n");
}

}  // namespace
}  // namespace kavel::daemon
