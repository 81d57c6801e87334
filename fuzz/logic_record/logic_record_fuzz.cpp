// A panel's block update (client message 15): any bytes of any length. A
// record that is taken must give the same image again, and applying it to a
// running block must not crash whatever its texts, ids and numbers hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "logic/blocks/generic_blocks.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_factory.h"
#include "settings/logic_record.h"
#include "tests/support/recording_host.h"

namespace {

// Keeps nothing of what the blocks send; block states are wanted, so that
// path runs too.
class QuietHost : public RecordingHost {
 public:
  QuietHost() {
    count_only = true;
    logic_debug = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rec = std::make_unique<LogicBlockRecord>();
  if (LogicBlockRecord_FromBytes(data, size, *rec)) {
    static uint8_t image[kLogicBlockRecordSize];
    LogicBlockRecord_ToBytes(*rec, image);
    auto again = std::make_unique<LogicBlockRecord>();
    if (!LogicBlockRecord_FromBytes(image, sizeof image, *again)) std::abort();
    static uint8_t image2[kLogicBlockRecordSize];
    LogicBlockRecord_ToBytes(*again, image2);
    if (std::memcmp(image, image2, sizeof image) != 0) std::abort();
  }

  static QuietHost host;
  static CLogicBlockFactory factory;
  static bool registered = false;
  if (!registered) {
    LogicBlocks_Register(factory);
    registered = true;
  }
  CLogicBlockList list(host);
  list.Logic_Realtime = 2;
  for (int typ : {0, 5, 6, 7, 66, 68}) {
    auto base = std::make_unique<LogicBlockRecord>();
    LogicBlockRecord_Clear(*base);
    base->UseIt = 1;
    base->Active = 1;
    base->Typ = typ;
    base->Id = static_cast<int32_t>(list.Size());
    auto block = factory.Create(typ);
    block->SetList(&list);
    block->LoadConfig(*base);
    list.Append(std::move(block));
  }
  list.ApplyBlockUpdate(data, size);
  list.OnPostCreate();
  for (int i = 0; i < 3; ++i) {
    list.OnTimer_10ms();
    list.OnTimer_100ms();
    list.OnTimer_1s();
  }
  return 0;
}
