// The logic engine's list of blocks and the values all blocks share. The
// logic daemon owns one list; it builds it from the logic file through the
// factory and drives it with telegrams and ticks. Every pass below runs
// under the daemon's engine lock and never takes it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/daemon_host.h"
#include "foundation/inifile.h"
#include "foundation/telegram.h"
#include "logic/engine/logic_block_index.h"
#include "logic/engine/logic_control.h"

class CLogicBlockFactory;
class CIniReader;
class CSettings;

class CLogicBlockList {
 public:
  explicit CLogicBlockList(CDaemonHost& host);
  ~CLogicBlockList();
  CLogicBlockList(const CLogicBlockList&) = delete;
  CLogicBlockList& operator=(const CLogicBlockList&) = delete;

  // Engine values, read and written under the engine lock only.
  // When changed outputs reach linked inputs: 0 after the next 100 ms tick,
  // 1 after the next 10 ms tick, 2 at once; any other value never.
  int Logic_Realtime = 0;
  int VerzAktiv = 0;            // start delay in ms; kept when the file lacks the key
  int VerzAktiv_Countdown = 0;  // ms of start delay left
  int VerzAktiv_Running = 0;    // 1: blocks send no telegrams
  bool Propagate_Pending = false;

  // Nested propagation passes (Logic_Realtime 2) deeper than this end the
  // immediate propagation of the outermost pass; the rest waits for the next
  // 100 ms tick, so a ring of blocks whose values keep changing can neither
  // exhaust the stack nor stall the engine.
  static constexpr int kMaxPropagateDepth = 16;

  CDaemonHost& Host() const { return m_host; }
  // The settings the list was last loaded from, for blocks that keep a state
  // file in the configuration directory; nullptr for a list built block by
  // block (tests), whose blocks then keep no file.
  const CSettings* Settings() const { return m_settings; }

  // The configuration directory (base directory and PathConfig, ending in
  // "/"), taken from the settings at every Load before the blocks are
  // created. Blocks that keep files (counter file, CSV logs) build their
  // paths from it when they load.
  const std::string& ConfigDir() const { return m_config_dir; }
  void SetConfigDir(const std::string& dir) { m_config_dir = dir; }

  // Block files whose last save failed (a full disk), by path: the text the
  // save could not write, and the file on disk as it was then. Blocks read
  // the text instead of the older file, the blocks of the next Load too,
  // until a save succeeds (logic/blocks/counter_file.h). They outlive every
  // block of the list.
  struct UnsavedFile {
    std::string text;
    bool existed = false;  // the file on disk
    int64_t size = 0;
    int64_t mtime_ns = 0;
    const char* what = "";  // the file's kind in the log lines
    // The file at path as it is on disk now (no text).
    static UnsavedFile OnDisk(const std::string& path);
    bool SameOnDisk(const UnsavedFile& other) const {
      return existed == other.existed && size == other.size && mtime_ns == other.mtime_ns;
    }
  };
  std::map<std::string, UnsavedFile>& UnsavedFiles() { return m_unsaved; }
  // Writes a block file (through a temporary file and a rename): 1 when it
  // is on disk. A failed write keeps the text as an unsaved file, logged
  // once until a write of that file succeeds again, which is logged too.
  // `what` names the file in the log lines ("counter file").
  int SaveStateFile(const std::string& path, const std::string& text, const char* what);

  // Block files written during a pass over the blocks go to the disk once,
  // at its end: the 1 s pass and the deletion of the blocks (Clear) read
  // and set each file in memory, whichever blocks share it
  // (logic/blocks/counter_file.h), and save it once.
  struct BatchedFile {
    std::unique_ptr<CMyIniFileMem> content;
    bool writable = false;
    bool dirty = false;
    const char* what = "";
  };
  // The files of the pass under way; nullptr outside one.
  std::map<std::string, BatchedFile>* FileBatch() { return m_batch_depth > 0 ? &m_batch : nullptr; }

  // The 1 s pass of every kSavePassSeconds-th second is a save pass: the
  // blocks that keep counts write those that changed since their last
  // write, so a crash loses at most about a minute of them.
  static constexpr int kSavePassSeconds = 60;
  bool SavePass() const { return m_save_pass; }

  // The unit definitions the blocks of this list share (logic_block_data.h);
  // a new set after every Clear, so a reload frees the old one with the
  // old blocks.
  std::shared_ptr<LogicUnitPool> UnitPool();

  // Deletes every block, then builds the list from the logic file, read
  // section by section: [Global] Logic_Realtime and VerzAktiv, and section
  // "Control_<n>" for n = 0, 1, ... up to the first section without UseIt
  // (the first section of a name counts, wherever it stands). Types the
  // factory cannot create are passed over; a block's Id is its section
  // number.
  void Load(CIniReader& file, const CSettings& settings, const CLogicBlockFactory& factory);
  // The same from "quorvan_logic_gui.ini" of the configuration directory;
  // a missing file gives an empty list. The file is only read.
  void Load(const CSettings& settings, const CLogicBlockFactory& factory);
  // Deletes every block.
  void Clear();
  // Appends a block that has its record already (LoadConfig done) and makes
  // the list its owner; returns it.
  CLogic_GUI_Control* Append(std::unique_ptr<CLogic_GUI_Control> block);

  bool Loaded() const { return m_loaded; }
  std::size_t Size() const { return m_blocks.size(); }
  CLogic_GUI_Control* At(std::size_t i) const { return m_blocks[i].get(); }
  // The first block with this Id, or nullptr.
  CLogic_GUI_Control* FindById(int id) const;

  // One telegram to every block, in list order (no Active or lock test).
  // Through the index only the blocks that carry the destination on a unit,
  // merged in list order with those whose class takes every telegram, are
  // called: the others would do nothing with it.
  void OnNetvar(const TelegramRecord& t);
  // Set-up steps of every block whose lock value is 0.
  void OnCreate();
  void OnPostCreate();
  // OnStartValues of every block that keeps state, once the start-up
  // refresh has given the inputs their units' values.
  void OnStartValues();
  // Tick passes over the Active, unlocked blocks; the 10 ms and 100 ms
  // passes then propagate when Logic_Realtime asks for it. Those two walk
  // only the blocks whose class has work in them (TickWork), in list order.
  void OnTimer_10ms();
  void OnTimer_100ms();
  void OnTimer_1s();
  // One propagation pass: every block with a changed output forwards its
  // outputs, in list order.
  void PropagateOutputs();
  // SendBlockState of every block while the panels' debug mode runs.
  void SendAllBlockStates();
  // A panel's block update (message 15): exactly kLogicBlockRecordSize
  // bytes; the first block with the record's Id takes it. Anything else is
  // ignored.
  void ApplyBlockUpdate(const uint8_t* payload, std::size_t size);

  // Called by SendOutput when an output changed.
  void OutputChanged();
  // The delivery step of from's ForwardOutputs: every named output of `from`
  // into the equal-named inputs of the other blocks, block by block in list
  // order, then output order, then input order.
  void ForwardFrom(CLogic_GUI_Control& from);

  // The listener index follows Load, Append and Clear by itself, and a block
  // update (message 15) re-asks the updated block whether it takes every
  // telegram. Code that changes a block's unit addresses or names, or what
  // its TakesEveryTelegram answers, in any other way calls this; the index
  // is rebuilt before the next pass.
  void InvalidateIndex() { m_index_dirty = true; }
  // false: every telegram, forwarded output and tick pass takes the plain
  // walk over the whole list, which the tests hold the index against.
  void SetIndexed(bool indexed) { m_indexed = indexed; }

  // Blocks with work in the 10 ms and in the 100 ms pass.
  std::size_t Blocks_With_Tick(unsigned tick) const;

 private:
  CDaemonHost& m_host;
  const CSettings* m_settings = nullptr;
  std::string m_config_dir;
  std::map<std::string, UnsavedFile> m_unsaved;
  std::map<std::string, BatchedFile> m_batch;
  int m_batch_depth = 0;
  bool m_save_pass = false;
  int m_seconds = 0;
  // Opens a batch of block files for a pass; its end saves them.
  class Batch {
   public:
    explicit Batch(CLogicBlockList& list) : m_list(list) { ++m_list.m_batch_depth; }
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    CLogicBlockList& m_list;
  };
  std::vector<std::unique_ptr<CLogic_GUI_Control>> m_blocks;
  std::shared_ptr<LogicUnitPool> m_unit_pool;
  bool m_loaded = true;
  int m_propagate_depth = 0;
  bool m_propagate_cut = false;  // the depth limit was reached in this pass

  // True when the index may be walked; rebuilds a stale index unless a walk
  // over it is under way (a nested call then takes the plain walk).
  bool index_ready();
  void on_netvar_plain(const TelegramRecord& t);
  void forward_plain(CLogic_GUI_Control& from);

  CLogicBlockIndex m_index;
  bool m_indexed = true;
  bool m_index_dirty = true;
  int m_index_walks = 0;  // walks over the index under way (nesting)

  // Positions of the blocks with 10 ms and with 100 ms work, built with the
  // index (Load, Append and Clear make them stale).
  template <class Handler>
  void tick_pass(const std::vector<uint32_t>& with_work, Handler handler);
  void build_tick_lists();
  std::vector<uint32_t> m_tick_10ms;
  std::vector<uint32_t> m_tick_100ms;
  bool m_ticks_dirty = true;
};
