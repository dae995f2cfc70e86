// Room chat queued for the end of the round (see RoomChatQueue.h). Any thread.
#include "lobby/RoomChatQueue.h"

#include <algorithm>

namespace tessil {

namespace {
// A room's queue keeps up to this much capacity between rounds; a burst's goes back.
constexpr size_t kKeepBytes = 64 * 1024;
}  // namespace

void TRoomChatQueue::SetNet(std::shared_ptr<TNetMesg> net) {
    std::lock_guard<std::mutex> lock(guard_);
    net_ = std::move(net);
}

void TRoomChatQueue::QueueLocked(const std::shared_ptr<TRoomObject>& room, std::string_view frame,
                                 TClientRec* sender) {
    // Room first, so a failed allocation leaves the queue as it was.
    auto roomForOne = [](auto& v) {
        if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
    };
    roomForOne(room->FChatEnds);
    roomForOne(room->FChatFrom);
    room->FChatBytes.append(frame);
    room->FChatEnds.push_back(static_cast<uint32_t>(room->FChatBytes.size()));
    room->FChatFrom.push_back(sender);
    sender->FChatQueued.store(true);
    if (room->FChatListed) return;
    {
        std::lock_guard<std::mutex> lock(guard_);
        rooms_.push_back(room);
    }
    room->FChatListed = true;
}

void TRoomChatQueue::DrainLocked(TRoomObject& room) const {
    const size_t count = room.FChatEnds.size();
    if (count == 0) return;
    std::shared_ptr<TNetMesg> net;
    {
        std::lock_guard<std::mutex> lock(guard_);
        net = net_;
    }
    if (net) {
        TNetMesg::Fanout out(net.get());
        const char* origin = room.FChatBytes.data();
        const uint32_t* ends = room.FChatEnds.data();
        // Each member's frames in order, as runs between the frames it sent.
        thread_local std::vector<TFrameRun> runs;
        for (const auto& [id, member] : room.FUserList) {
            runs.clear();
            const TClientRec* to = member.Client.get();
            uint32_t start = 0;
            size_t first = 0;
            for (size_t i = 0; i < count; ++i) {
                if (room.FChatFrom[i] != to) continue;
                if (i > first) runs.push_back(TFrameRun{origin, start, ends + first, i - first});
                start = ends[i];
                first = i + 1;
            }
            if (count > first)
                runs.push_back(TFrameRun{origin, start, ends + first, count - first});
            if (!runs.empty()) out.Runs(member.Client, runs.data(), runs.size());
        }
    }
    for (TClientRec* sender : room.FChatFrom) sender->FChatQueued.store(false);
    room.FChatEnds.clear();
    room.FChatFrom.clear();
    room.FChatBytes.clear();
    if (room.FChatBytes.capacity() > kKeepBytes) std::string().swap(room.FChatBytes);
}

void TRoomChatQueue::RunAtRoundEnd() {
    std::vector<std::shared_ptr<TRoomObject>> rooms;
    {
        std::lock_guard<std::mutex> lock(guard_);
        rooms.swap(rooms_);
    }
    for (const auto& room : rooms) {
        std::lock_guard<std::recursive_mutex> order(room->FOrderGuard);
        room->FChatListed = false;
        try {
            DrainLocked(*room);
        } catch (...) {
            // Out of memory: the frames stay queued and the room's next chat or notice
            // drains them; the other rooms are still drained.
        }
    }
}

}  // namespace tessil
