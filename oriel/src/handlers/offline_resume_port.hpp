#pragma once

// OfflineResumePort: what the connection tells the offline resume, which pulls the stanzas
// the server held while the client was away in batches paced by their arrival. Every call
// may come from any task of the client's runtime and never blocks.

#include <cstdint>

namespace oriel::handlers {

class OfflineResumePort {
 public:
  virtual ~OfflineResumePort() = default;

  // An offline stanza arrived with `remaining` announced items still to come.
  virtual void on_offline_stanza_arrived(std::uint64_t remaining) = 0;
  // A new connection starts: resume is off until the server's next preview.
  virtual void disarm_offline_resume() = 0;
};

}  // namespace oriel::handlers
