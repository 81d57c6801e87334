// Who listens to what in the block list: for every group address the blocks
// whose lock, inputs or outputs carry it, and for every named output of a
// block the inputs of the blocks that share its unit name. The list builds
// it when the graph is loaded and walks it instead of every block, so a
// telegram or a forwarded output costs what it concerns, not the size of the
// graph. Lookups never allocate; only Build and SetEveryTelegram do.
//
// Every range below is in list order (block position, then input number),
// which is the order the plain walk over the list visits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CLogicBlockList;

class CLogicBlockIndex {
 public:
  // One input of a block that an output name reaches.
  struct InputRef {
    uint32_t block;  // position in the list
    uint8_t input;   // 0 .. 15
  };
  // One named output of a block and the inputs that carry the same name
  // (the block's own inputs included: the walk passes over them).
  struct OutLink {
    uint32_t first;  // into Inputs()
    uint32_t last;   // one past the end
    uint8_t output;  // 0 .. 15
  };

  // Takes the list as it stands: unit addresses and names of every block and
  // whether its class takes every telegram.
  void Build(const CLogicBlockList& list);
  void Clear();

  // The positions of the blocks that carry addr on their lock, an input or an
  // output (write or listen address), ascending and each once. Empty for
  // 0/0/0, which no unit matches.
  void Listeners(const uint8_t (&addr)[3], const uint32_t*& begin, const uint32_t*& end) const;
  // The positions of the blocks whose class takes every telegram, ascending.
  const std::vector<uint32_t>& EveryTelegram() const { return m_every; }
  // A block update may change what a class wants; the one block is re-sorted.
  void SetEveryTelegram(uint32_t block, bool every);

  // The named outputs of the block at `block` that reach at least one input,
  // in output order.
  void OutLinks(uint32_t block, const OutLink*& begin, const OutLink*& end) const;
  const InputRef* Inputs() const { return m_inputs.data(); }

 private:
  struct Slot {
    uint32_t key_plus_one;  // 0 = free
    uint32_t group;
  };

  // Open addressing over the address keys: a telegram costs one hash and,
  // as a rule, one probe whatever the size of the graph.
  std::vector<Slot> m_slots;
  uint32_t m_slot_mask = 0;
  std::vector<uint32_t> m_group_begin;  // per address: into m_listeners, plus the end
  std::vector<uint32_t> m_listeners;
  std::vector<uint32_t> m_every;

  std::vector<InputRef> m_inputs;      // grouped by name, each group in list order
  std::vector<uint32_t> m_out_begin;   // per block: into m_out_links, plus the end
  std::vector<OutLink> m_out_links;
};
