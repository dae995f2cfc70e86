// The registry's rooms: making, numbering, listing, deleting, entering and leaving, every
// map access under FSafeGuard. Called from request workers and the disconnect event.
#include <exception>
#include <vector>

#include "lobby/GameUserInfo.h"
#include "platform/AppLog.h"
#include "protocol/ClientProtocol.h"
#include "protocol/TextUtils.h"

namespace tessil {

namespace {
// Both bounds are inclusive, and SetRoomNumberRange and AdoptRoom refuse anything outside them.
// Room numbers are therefore large and positive, which keeps them apart from the marks -1 (all
// rooms, in GetRoomList) and -2 (left a room, in a client's FRoomNo).
constexpr int32_t kFirstRoomNo = 100000000;
constexpr int32_t kLastRoomNo = 199999999;

// Appends the members of one room as JSON items, without brackets, in place like the
// list itself.
void AppendRoomUserList(std::string& out, const TRoomObject::TMemberMap& members) {
    // The comma goes before an item and not after it, so a member skipped for a missing record or
    // a blank id leaves no stray comma.
    bool first = true;
    for (const auto& [id, member] : members) {
        if (!member.Client) continue;
        const std::string usrid = TrimAnsi(member.Client->FUsrID);
        if (usrid.empty()) continue;
        if (!first) out += ',';
        first = false;
        out += "{\"userid\":\"";
        AppendJsonEscaped(out, usrid);
        out += "\",\"nickname\":\"";
        AppendJsonEscaped(out, TrimAnsi(member.Client->FUserNick));
        out += "\", \"stat\":";
        out += IntToAnsiStr(member.Client->FGameStat);
        out += " }";
    }
}
}  // namespace

// Compares the record as well as the id: if the id is now listed with another client record, the
// older record does not pass. The caller holds FSafeGuard and passes a non-null client.
bool TGameUserInfo::listedLocked(const TClientRecPtr& client) const {
    auto usr = FTessil_UserList.find(client->FUsrID);
    return usr != FTessil_UserList.end() && usr->second->Client() == client;
}

std::shared_ptr<TRoomObject> TGameUserInfo::findRoomLocked(int32_t roomNo) const {
    auto it = roomsByNo_.find(roomNo);
    return it == roomsByNo_.end() ? nullptr : it->second;
}

// The room must already carry its final FRoomNo and its first members, because both are read here
// to fill the indexes. seats_ stores a bare pointer, so those entries have to be removed before
// the last shared_ptr to the room goes.
void TGameUserInfo::listRoomLocked(const std::shared_ptr<TRoomObject>& room) {
    roomsByNo_.emplace(room->FRoomNo, room);
    for (const auto& [id, member] : room->FUserList) {
        seats_.emplace(id, room.get());
        indexSeatLocked(member.Client.get(), room);
    }
}

// Matches by object as well as by number, so an unregistered room that happens to share a number
// cannot remove the registered one. Entries in seats_ are left alone; DeleteRoom clears them first
// through unseatAllLocked.
void TGameUserInfo::unlistRoomLocked(const TRoomObject& room) {
    auto it = roomsByNo_.find(room.FRoomNo);
    if (it != roomsByNo_.end() && it->second.get() == &room) roomsByNo_.erase(it);
    for (const auto& [id, member] : room.FUserList) unindexSeatLocked(member.Client.get(), room);
}

void TGameUserInfo::indexSeatLocked(const TClientRec* client,
                                    const std::shared_ptr<TRoomObject>& room) {
    // indexGuard_ is taken inside FSafeGuard and held just for the map write. Assignment replaces
    // an older entry, so the index names the room the client was seated in last.
    std::unique_lock index(indexGuard_);
    roomOfClient_[client] = room;
}

void TGameUserInfo::unindexSeatLocked(const TClientRec* client, const TRoomObject& room) {
    std::unique_lock index(indexGuard_);
    auto it = roomOfClient_.find(client);
    // A client seated in room A and then in room B is indexed under B. Leaving A must not erase
    // that entry, hence the comparison with the room being left.
    if (it != roomOfClient_.end() && it->second.get() == &room) roomOfClient_.erase(it);
}

void TGameUserInfo::indexUserLocked(const TClientRec* client,
                                    const std::shared_ptr<TUserObject>& usr) {
    std::unique_lock index(indexGuard_);
    usersByClient_[client] = usr;
}

// Returns false when the id already has a place in the room, and then leaves the indexes
// untouched. The caller holds FSafeGuard; FOrderGuard is taken after it, the same order as in the
// other methods here.
bool TGameUserInfo::seatLocked(TRoomObject& room, const std::string& usrid,
                               const TClientRecPtr& client) {
    TUserClientRec member;
    member.Client = client;
    std::lock_guard<std::recursive_mutex> order(room.FOrderGuard);
    // Queued chat goes out before the map changes, so the newcomer does not receive lines written
    // before he came in.
    drainChatLocked(room);
    if (!room.FUserList.emplace(usrid, std::move(member)).second) return false;
    // Only a registered room is indexed; a room made outside the registry stays private.
    auto listed = roomsByNo_.find(room.FRoomNo);
    if (listed != roomsByNo_.end() && listed->second.get() == &room) {
        seats_.emplace(usrid, &room);
        indexSeatLocked(client.get(), listed->second);
    }
    return true;
}

// The iterator must belong to room.FUserList and is invalid afterwards. Removes the seat from
// seats_, the client index and the member map, in that order, since the first two steps still read
// the member.
void TGameUserInfo::unseatLocked(TRoomObject& room, TRoomObject::TMemberMap::iterator member) {
    auto [first, last] = seats_.equal_range(member->first);
    for (auto it = first; it != last; ++it) {
        // One id can have seats in several rooms, so only the entry for this room goes. The loop
        // must stop here because the erase invalidates the iterator.
        if (it->second == &room) {
            seats_.erase(it);
            break;
        }
    }
    unindexSeatLocked(member->second.Client.get(), room);
    std::lock_guard<std::recursive_mutex> order(room.FOrderGuard);
    // The chat queue keeps bare sender pointers and writes through them when it drains. Draining
    // before the erase means the leaver's record is still held by the map at that point, and he
    // still gets the chat queued while he was a member.
    drainChatLocked(room);
    room.FUserList.erase(member);
}

// Takes a fresh begin() on each turn because unseatLocked erases the element it is given.
void TGameUserInfo::unseatAllLocked(TRoomObject& room) {
    while (!room.FUserList.empty()) unseatLocked(room, room.FUserList.begin());
}

// The returned pointer keeps the room object alive after the lock is released, but the room may be
// deleted from the registry or changed by then.
std::shared_ptr<TRoomObject> TGameUserInfo::FindRoom(int32_t roomNo) const {
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    return findRoomLocked(roomNo);
}

// An invalid range is ignored and the former one stays in force. Rooms already open keep their
// numbers.
void TGameUserInfo::SetRoomNumberRange(int32_t first, int32_t last) {
    if (first < kFirstRoomNo || last > kLastRoomNo || first > last) return;
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    roomFirst_ = first;
    roomLast_ = last;
}

int32_t TGameUserInfo::freeRoomNumberLocked() const {
    // Room numbers stay unique among open rooms: on a clash the next free one is taken.
    const int64_t span = int64_t{roomLast_} - roomFirst_ + 1;
    // Folds the key into the configured range. With a range of 100000000 to 100000009 the span is
    // 10, and a key of 100000023 gives 23 % 10 = 3, so the search starts at 100000003. If that is
    // taken it tries 100000004 and so on, and after 100000009 it goes on at 100000000.
    int32_t n = static_cast<int32_t>(roomFirst_ + (GetUniqueKey() - kFirstRoomNo) % span);
    while (findRoomLocked(n)) n = n >= roomLast_ ? roomFirst_ : n + 1;
    return n;
}

bool TGameUserInfo::MakeRoom(std::string_view subj, std::string_view pass, std::string_view rtype,
                             std::string_view rterm, std::string_view gcode,
                             const TClientRecPtr& nInfo) {
    if (!nInfo) return false;
    const std::string password = TrimControl(pass);
    const std::string type = UpperAscii(TrimControl(rtype));
    const std::string term = UpperAscii(TrimControl(rterm));
    const std::string subject = TrimAnsi(subj);
    // The subject is tested after trimming, so one of blanks alone is refused. Past this line the
    // type is one of two words, which is why a single comparison is enough to set FRoomType below.
    if (subject.empty() || (type != "OPEN" && type != "CLOSE")) return false;
    try {
        // The check and the registration happen under one hold of the lock, so two
        // requests of one user cannot both make a room.
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        const std::string& usrid = nInfo->FUsrID;
        if (!listedLocked(nInfo)) return false;
        // The map is keyed by the master's id, so a user masters at most one registered room.
        if (FTessil_RoomList.count(usrid) != 0) return false;
        auto room = std::make_shared<TRoomObject>(FNetSvr, usrid, password, gcode, subject);
        room->FRoomNo = freeRoomNumberLocked();
        room->FRoomType = type == "OPEN" ? 0 : 1;
        // Every term but CONT, an empty one included, becomes 1, and exitRoomLocked then closes
        // the room when its master leaves. With 0 it looks for an heir.
        room->FRoomTerm = term == "CONT" ? 0 : 1;
        TUserClientRec member;
        member.Client = nInfo;
        // The master is put into the map directly, not through seatLocked: the room is not
        // registered yet, so seatLocked would skip the indexes. listRoomLocked fills them from
        // this map.
        room->FUserList.emplace(usrid, std::move(member));
        FTessil_RoomList.emplace(usrid, room);
        listRoomLocked(room);
        nInfo->FRoomNo = room->FRoomNo;
        nInfo->FGameStat = 1;
        return true;
    } catch (const std::exception& e) {
        filelog::Write("AddRoom-2", e.what());
        return false;
    }
}

std::shared_ptr<TRoomObject> TGameUserInfo::NewRoom(IMsgTransport* svr, std::string_view usrid,
                                                    std::string_view subj, std::string_view pass,
                                                    std::string_view gcode) {
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        auto room = std::make_shared<TRoomObject>(svr, usrid, pass, gcode, subj);
        room->FRoomNo = freeRoomNumberLocked();
        // When the id already masters a room, that room stays and the new one is returned
        // unregistered: it cannot be found by number, and seats taken in it are not indexed. Null
        // comes back only after an exception.
        if (FTessil_RoomList.try_emplace(std::string(usrid), room).second) listRoomLocked(room);
        return room;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool TGameUserInfo::AdoptRoom(const TRoomImage& image) {
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        // Checked against the full fixed bounds, not the range set by SetRoomNumberRange, so a
        // room numbered outside the current range can still be adopted.
        if (image.number < kFirstRoomNo || image.number > kLastRoomNo ||
            findRoomLocked(image.number) || FTessil_RoomList.count(image.master) != 0)
            return false;
        bool hasMaster = false;
        // All members are checked before any record is changed, so a refusal leaves every client
        // as it was. One member who is not listed or already has a seat rejects the whole image.
        for (const auto& [client, stat] : image.members) {
            if (!client) return false;
            if (!listedLocked(client) || seats_.count(client->FUsrID) != 0) return false;
            hasMaster = hasMaster || client->FUsrID == image.master;
        }
        // Without its master among the members the room could not be handed on or closed by his
        // leaving.
        if (!hasMaster) return false;
        auto room = std::make_shared<TRoomObject>(FNetSvr, image.master, image.password,
                                                  image.gameCode, image.subject);
        room->FRoomNo = image.number;
        room->FRoomType = image.type;
        room->FRoomTerm = image.term;
        room->FRoomState = image.state;
        for (const auto& [client, stat] : image.members) {
            TUserClientRec member;
            member.Client = client;
            room->FUserList.emplace(client->FUsrID, std::move(member));
            client->FRoomNo = image.number;
            client->FGameStat = stat;
        }
        FTessil_RoomList.emplace(image.master, room);
        listRoomLocked(room);
        return true;
    } catch (const std::exception& e) {
        filelog::Write("AdoptRoom", e.what());
        return false;
    }
}

bool TGameUserInfo::DeleteRoom(std::string_view usrid) {
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        auto it = FTessil_RoomList.find(std::string(usrid));
        if (it == FTessil_RoomList.end()) return false;
        // This copy keeps the room, and the FOrderGuard locked next, alive after the map entry is
        // erased. It is declared before the lock, so the lock is released first. exitRoomLocked
        // calls in here with both mutexes held, which works because they are recursive.
        std::shared_ptr<TRoomObject> room = it->second;
        std::lock_guard<std::recursive_mutex> order(room->FOrderGuard);
        // Chat already queued has to reach the members ahead of the closing notice.
        drainChatLocked(*room);
        auto net = NetMesg();
        TNetMesg::Fanout out(net.get(), TNetMesg::MakeFrame(MakeMsgForClient("DELROOM", code::E000,
                                                                             text::RoomClosed)));
        for (auto& [id, member] : room->FUserList) {
            out.To(member.Client);
            member.Client->FRoomNo = -2;
            member.Client->FGameStat = 0;
        }
        // Seats go first, while the room is still registered and owned; seats_ would otherwise
        // keep pointers to a freed room. None of these steps touches FTessil_RoomList, so the
        // iterator is still good for the erase.
        unseatAllLocked(*room);
        unlistRoomLocked(*room);
        FTessil_RoomList.erase(it);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// -1 lists every registered room, any other value the one room with that number. An unknown number
// gives an empty array.
std::string TGameUserInfo::GetRoomList(int32_t roomNo) {
    // Built in place under the registry's lock, which it holds for its whole length.
    std::string list = "[";
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        auto add = [&list](TRoomObject& room) {
            // The trimmed password is written back, so the rpass flag and a later comparison in
            // EnterRoom work on the same text.
            room.FPassword = TrimControl(room.FPassword);
            if (list.size() > 1) list += ',';
            list += "{\"roomNo\":\"";
            list += IntToAnsiStr(room.FRoomNo);
            list += "\",\"master\":\"";
            AppendJsonEscaped(list, room.FMasterid);
            list += "\",\"subect\":\"";
            AppendJsonEscaped(list, room.FSubject);
            list += "\",\"rtype\":";
            list += IntToAnsiStr(room.FRoomType);
            list += ",\"rpass\":";
            // Tells the client only whether a password is needed, never the password.
            list += room.FPassword.empty() ? "0" : "1";
            list += ",\"rstat\":";
            list += IntToAnsiStr(room.FRoomState);
            list += ",\"player\":[";
            AppendRoomUserList(list, room.FUserList);
            list += "]}";
        };
        if (roomNo == -1) {
            for (const auto& [key, room] : FTessil_RoomList) add(*room);
        } else if (auto room = findRoomLocked(roomNo)) {
            add(*room);
        }
    } catch (const std::exception& e) {
        filelog::Write("GetRoomList", e.what());
        list = "[";  // an item cut short would not be JSON
    }
    list += ']';
    return list;
}

int32_t TGameUserInfo::Check_RoomCount() const {
    return RoomCount();
}

// A null owner accepts any record under the id; otherwise the seat must belong to that very
// record, so an old session cannot act on the seat of a newer one. If several seats match, the
// first one found wins.
std::shared_ptr<TRoomObject> TGameUserInfo::searchLocked(std::string_view usrid,
                                                         const TClientRec* owner) const {
    const std::string key(usrid);
    auto [first, last] = seats_.equal_range(key);
    for (auto seat = first; seat != last; ++seat) {
        auto it = seat->second->FUserList.find(key);
        if (it == seat->second->FUserList.end()) continue;
        if (owner != nullptr && it->second.Client.get() != owner) continue;
        // Turns the bare pointer from seats_ into an owning one by way of the number index.
        return findRoomLocked(seat->second->FRoomNo);
    }
    return nullptr;
}

std::shared_ptr<TRoomObject> TGameUserInfo::SearchPlayerRoom(std::string_view usrid) const {
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    return searchLocked(usrid, nullptr);
}

// Judges the game state, not the password. A room of type 0 or with a state of 0 or less is open
// to all. Otherwise one member with a stat of 2 or more closes it: stats 1 and 1 let a newcomer
// in, 1 and 2 do not.
bool TGameUserInfo::IsValidEnter(const TRoomObject& room) const {
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    if (room.FRoomState <= 0 || room.FRoomType == 0) return true;
    for (const auto& [id, member] : room.FUserList) {
        if (member.Client->FGameStat >= 2) return false;
    }
    return true;
}

int32_t TGameUserInfo::AddUserToRoom(TRoomObject& room, const TClientRecPtr& client) {
    if (!IsValidClient(client.get())) return 0;
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        if (room.FUserList.count(client->FUsrID) != 0) return 0;
        // The negated number marks a seat whose entry is not complete: room 100000005 gives
        // -100000005 until EnterRoom stores the positive value. It is set after the duplicate
        // test, so a refused call leaves the record unchanged.
        client->FRoomNo = -room.FRoomNo;
        seatLocked(room, client->FUsrID, client);
        return 1;
    } catch (const std::exception& e) {
        filelog::Write("AddUserToRoom", e.what());
        return 0;
    }
}

bool TGameUserInfo::EnterRoom(int32_t roomNo, std::string_view password, std::string_view /*gcode*/,
                              const TClientRecPtr& nInfo, std::string_view welcome,
                              std::string_view announce) {
    // A positive FRoomNo means the client is already in a room. Negative marks, such as the -2
    // left by an exit, do not bar him.
    if (!nInfo || roomNo <= 0 || nInfo->FRoomNo >= 1) return false;
    try {
        // Built and encoded outside the locks, as a chat frame is.
        std::shared_ptr<const std::string> notice;
        if (!announce.empty()) notice = TNetMesg::MakeFrame(announce);
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        // The session may have ended since the request passed the login gate: a seat
        // taken now would outlive it, and could even be handed the room as its master.
        if (!listedLocked(nInfo)) return false;
        auto room = findRoomLocked(roomNo);
        if (!room || room->FMasterid == nInfo->FUsrID) return false;
        if (room->FPassword != password || !IsValidEnter(*room)) return false;
        // Held to the end of the entry, so that seating, welcome and announcement follow one
        // another with no round-end drain of this room between them.
        std::lock_guard<std::recursive_mutex> order(room->FOrderGuard);
        drainChatLocked(*room);
        if (AddUserToRoom(*room, nInfo) != 1) return false;
        nInfo->FRoomNo = roomNo;
        if (!welcome.empty()) sendLocked(welcome, nInfo);
        if (notice) {
            if (auto net = NetMesg()) fanOutLocked(*room, net.get(), std::move(notice), nInfo);
        }
        return true;
    } catch (const std::exception& e) {
        filelog::Write("EnterRoom", e.what());
        return false;
    }
}

bool TGameUserInfo::ExitRoom(const TClientRecPtr& client, int32_t iNo, std::string_view pass,
                             std::string_view gcode) {
    if (!client) return false;
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        // Passing the client's own record as owner limits the exit to a seat held by this session.
        return exitRoomLocked(client->FUsrID, client.get(), iNo, pass, gcode);
    } catch (const std::exception& e) {
        filelog::Write("ExitRoom", e.what());
        return false;
    }
}

bool TGameUserInfo::exitRoomLocked(std::string_view usrid, const TClientRec* owner, int32_t iNo,
                                   std::string_view pass, std::string_view gcode) {
    std::shared_ptr<TRoomObject> room = searchLocked(usrid, owner);
    if (!room) return false;
    std::lock_guard<std::recursive_mutex> order(room->FOrderGuard);
    drainChatLocked(*room);
    // A zero number with both texts empty means whichever room the user is in. Otherwise number,
    // password and game code must all match, and one mismatch refuses the exit with the seat kept.
    const bool anyRoom = iNo == 0 && pass.empty() && gcode.empty();
    if (!anyRoom && (room->FRoomNo != iNo || room->FPassword != pass || room->FGameCode != gcode)) {
        return false;
    }
    auto net = NetMesg();
    if (room->FMasterid == usrid) {
        // DeleteRoom also resets and unseats the leaver, so nothing remains to be done here. The
        // members get DELROOM instead of USROUT.
        if (room->FRoomTerm == 1 || room->FUserList.size() == 1) return DeleteRoom(usrid);
        // Hand the room to the first other member in map order who masters no room of his
        // own: re-keying onto a taken key would drop this room with its members still in
        // it. When nobody qualifies, the room closes as if its term were over.
        auto heir = room->FUserList.end();
        for (auto it = room->FUserList.begin(); it != room->FUserList.end(); ++it) {
            if (it->first != usrid && FTessil_RoomList.count(it->first) == 0) {
                heir = it;
                break;
            }
        }
        if (heir == room->FUserList.end()) return DeleteRoom(usrid);
        const std::string& id = heir->first;
        // From here on FMasterid names the heir, so usrid must not be a view of that field: it is
        // still needed for the re-keying and the notice below.
        room->FMasterid = id;
        // Moving the map node changes the key without a moment in which the registry has dropped
        // its reference. The insert finds the key free because the heir was chosen as master of no
        // room under the same lock.
        auto node = FTessil_RoomList.extract(std::string(usrid));
        node.key() = id;
        FTessil_RoomList.insert(std::move(node));
        if (net) {
            net->Tessil_SendString(
                MakeMsgForClient("CHGMAS", code::E000, std::string(text::MasterChangedPrefix) + id),
                heir->second.Client);
        }
    }
    {
        // The leaver is still in the map and gets this notice too. The inner scope ends the hold
        // on the server before unseatLocked drains the room again.
        TNetMesg::Fanout out(
            net.get(),
            TNetMesg::MakeFrame(MakeMsgForClient(
                "USROUT", code::E000, std::string(text::UserOutPrefix) + std::string(usrid))));
        for (const auto& [id, member] : room->FUserList) out.To(member.Client);
    }
    auto leaver = room->FUserList.find(std::string(usrid));
    if (leaver != room->FUserList.end()) {
        // The record is reset before unseatLocked, which erases the member and with it this
        // iterator.
        leaver->second.Client->FRoomNo = -2;
        leaver->second.Client->FGameStat = 0;
        unseatLocked(*room, leaver);
    }
    return true;
}

}  // namespace tessil
