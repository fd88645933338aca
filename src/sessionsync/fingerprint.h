// The fingerprint with which the daemon tells a session unchanged since its last push
// without packing it: its time, file count and sizes, or for a session kept in an agent's
// database its row counts. Reads nothing but file status; callable from any thread.
#pragma once

#include <string>

namespace kavel::agents {
struct LocalSession;
}

namespace kavel::sessionsync {

// "MODTIME-COUNT-BYTES": the session's modification time in nanoseconds since the epoch,
// the number of listed files and the sum of their current sizes (following links; a file
// that cannot be examined adds 0). Costs one stat per listed file and reads nothing.
// For a session kept in an agent's database: "MODTIME-ROWS-ROWS...", its row counts in
// place of the file count and sizes.
std::string fingerprint(const agents::LocalSession& s);
// The fingerprint written into `out` (its old text replaced), so that a pass over many
// sessions can reuse one buffer.
void fingerprintInto(const agents::LocalSession& s, std::string& out);

}  // namespace kavel::sessionsync
