// The transport's default for a run of frames: one shared frame each.
#include "iocpengine/MsgTransport.h"

namespace tessil {

void IMsgTransport::SendFrames(const TFrameRun* runs, size_t n, const TClientRecPtr& client) {
    for (size_t r = 0; r < n; ++r) {
        uint32_t start = runs[r].start;
        for (size_t i = 0; i < runs[r].count; ++i) {
            const uint32_t end = runs[r].ends[i];
            SendFrame(std::make_shared<const std::string>(runs[r].origin + start, end - start),
                      client);
            start = end;
        }
    }
}

}  // namespace tessil
