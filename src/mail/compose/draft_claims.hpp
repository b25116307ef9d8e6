#pragma once
// The AI drafts that one send has claimed while the person decides on screen. A draft waiting
// for its confirmation must not be sent a second time by another request, put into a send
// batch, changed or deleted: the mail that goes out is the one the person is looking at. One
// set for the process behind a lock of its own, held only to test, add or remove one id.
#include <cstdint>

namespace taveno::mail::compose {

// Claims the draft. False when it is already claimed (nothing changes then).
bool claim_draft(std::int64_t draft_id);
// Gives the draft back; an id that is not claimed is no error.
void release_draft(std::int64_t draft_id);
bool is_draft_claimed(std::int64_t draft_id);

// Holds one claim and gives it back when it ends, whatever way the send ended.
class DraftClaim {
 public:
  explicit DraftClaim(std::int64_t draft_id) : id_(draft_id), held_(claim_draft(draft_id)) {}
  ~DraftClaim() {
    if (held_) release_draft(id_);
  }
  DraftClaim(const DraftClaim&) = delete;
  DraftClaim& operator=(const DraftClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::int64_t id_;
  bool held_;
};

}  // namespace taveno::mail::compose
