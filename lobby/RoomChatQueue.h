// Room chat that waits for the end of the worker's round. A chat frame is appended once to
// its room's queue instead of once to every member's output buffer; when the round ends
// (or sooner, see DrainLocked), each member gets all of the room's queued chat, less what
// it sent itself, in one append. A round of a busy room then costs each member one lock
// and one copy instead of one per message, and the frames still leave with the round's
// sends.
//
// Order: the queue of a room is read and written under the room's order lock, so queued
// chat keeps its place among the room's notices as long as whoever takes that lock to
// change the members or send to them drains the queue first. Each sender's FChatQueued
// tells request handling to drain before the sender's next request that is not a chat.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "iocpengine/DnFlushList.h"
#include "lobby/NetMesg.h"
#include "lobby/RoomObject.h"

namespace tessil {

class TRoomChatQueue final : public TDnRoundTask {
  public:
    // Rooms of fewer members get their chat at once: a drain for about one message per
    // round costs them more than the direct fan-out it replaces.
    static constexpr size_t kMinMembers = 16;
    // Longer frames are referenced by each member's buffer rather than copied at all.
    static constexpr size_t kMaxFrame = 255;
    // Whether a frame of this size to this room waits in the queue (the order lock held).
    static bool Takes(const TRoomObject& room, size_t frameSize) {
        return frameSize <= kMaxFrame && room.FUserList.size() >= kMinMembers;
    }

    // The reply path the drains send through (none: queued chat is dropped).
    void SetNet(std::shared_ptr<TNetMesg> net);
    // Appends a whole frame to the room's queue (its order lock held) and lists the room
    // for the end of the round. The caller has listed this queue with the worker's round.
    void QueueLocked(const std::shared_ptr<TRoomObject>& room, std::string_view frame,
                     TClientRec* sender);
    // Sends the room's queued chat to its members now (its order lock held).
    void DrainLocked(TRoomObject& room) const;
    // Drains every listed room.
    void RunAtRoundEnd() override;

  private:
    mutable std::mutex guard_;  // taken under a room's order lock, never the other way
    std::shared_ptr<TNetMesg> net_;
    std::vector<std::shared_ptr<TRoomObject>> rooms_;  // rooms with chat queued
};

}  // namespace tessil
