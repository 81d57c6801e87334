// The base of every function block of the logic engine. One object per
// configured block: it holds the block's record (configuration, units and
// run-time values, logic_block_data.h), turns telegrams to its lock, inputs and outputs into
// values, sends changed outputs to the bus as write telegrams, repeats them
// cyclically, forwards them by unit name into the inputs of other blocks and
// reports its state to the panels in debug mode. A block class adds its own
// evaluation (DoVKE) and, where it needs them, tick handlers and fields.
//
// Blocks have no lock of their own: the block list serialises every entry
// point (ticks, telegrams, client messages) with the engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "foundation/telegram.h"
#include "logic/engine/logic_block_data.h"
#include "settings/logic_record.h"

class CLogicBlockList;

// Client messages of the logic engine.
inline constexpr std::size_t kLogicBlockStateSize = 400;

// The 400-byte little-endian payload of the block state message: Id, a
// reserved word, the 16 input values, the 16 valid flags as 0.0 / 1.0, the
// 16 output values and the lock value.
void LogicBlockState_ToBytes(const LogicBlockData& rec, uint8_t (&out)[kLogicBlockStateSize]);

// A block name that some block classes use as a file name or an INI key must
// be one safe path component: not empty, not "." or "..", no '/' or '\\', no
// control character and none of the INI syntax characters '[', ']', '=', ';'.
bool LogicBlockName_IsSafe(const char* name);

// The tick passes a block has work in (a mask): the list's 10 ms and 100 ms
// passes walk only the blocks that have, so an idle engine of a thousand
// gates costs nothing a hundred times a second. A class has the work of the
// tick handlers it declares (LogicBlock_Tick_Work); the cyclic resend of
// the base runs on the 1 s pass, which walks every block.
inline constexpr unsigned kLogicTick10ms = 1;
inline constexpr unsigned kLogicTick100ms = 2;

class CLogic_GUI_Control {
 public:
  CLogic_GUI_Control();
  virtual ~CLogic_GUI_Control();
  CLogic_GUI_Control(const CLogic_GUI_Control&) = delete;
  CLogic_GUI_Control& operator=(const CLogic_GUI_Control&) = delete;

  // Virtual operations, in slot order after the two destructors.
  // Evaluate: recompute the outputs from the inputs and send them.
  virtual void DoVKE();
  // Cyclic resend every Zykl seconds.
  virtual void OnTimer_1s();
  virtual void OnTimer_10ms();
  virtual void OnTimer_100ms();
  // Every telegram of the engine, for every block. Returns true when the
  // lock or an input matched.
  virtual bool OnNetvar(TelegramRecord t);
  // Takes the record once after construction (its units into the list's
  // shared definitions); sets the initial valid flags and the '#' constants.
  virtual void LoadConfig(const LogicBlockRecord& rec);
  // Set-up steps at start, for unlocked blocks. The base does nothing; a
  // class that overrides them calls the base first.
  virtual void OnCreate();
  virtual void OnPostCreate();
  // The '#' constants of the lock, the inputs and the outputs.
  virtual void InitConstants();
  // The inputs hold values that are no events: the unit table's at start,
  // or a publication of every unit (see KeepsState). A class that compares
  // its inputs with earlier values (edges, changes) takes these as the
  // earlier values, so none of them counts later. The base does nothing.
  virtual void OnStartValues();
  // The list hands a block only the telegrams whose destination is a write
  // or listen address of its lock, an input or an output. A class whose
  // OnNetvar also reacts to other destinations (addresses held in
  // parameters, every telegram) answers true and is then handed every
  // telegram, in list order among the others. The answer may follow the
  // configuration, including what a block update (message 15) changes;
  // anything else that changes it calls List()->InvalidateIndex().
  virtual bool TakesEveryTelegram() const { return false; }

  // SendOutput for every output, while the block is Active.
  void SendOutputs(bool force);
  // One output: change detection, forwarding, and the write telegram.
  void SendOutput(int i, bool force);
  // Delivers every named output to the equal-named inputs of the other blocks.
  void ForwardOutputs();
  // The block state to the panels, while their debug mode runs.
  void SendBlockState();

  // A panel's block update (message 15): parameters, inverts, Zykl, Name,
  // TypLogic, the on/off values and Active are taken; units, type, lock and
  // run-time values stay. Nothing is evaluated or sent.
  void ApplyBlockUpdate(const LogicBlockRecord& update);

  // The lock unit names something and the lock value is not 0.
  bool IsLocked() const;
  // The block keeps what its inputs' events change (counts, stored values,
  // its files). The server publishes every unit value after each start of
  // the logic (origin FROM_UPDATE_INTERN): for such a block that publication
  // only sets the inputs. It is not evaluated, OnNetvar reports that nothing
  // concerned it (so a class's own telegram handling does nothing), and
  // OnStartValues takes the values as seen.
  bool KeepsState() const { return m_keeps_state; }
  // A slot is used when its unit name is not empty ('#' constants included).
  bool InputUsed(int i) const { return m_rec.EibUnitIn[i].Name[0] != '\0'; }
  bool OutputUsed(int i) const { return m_rec.EibUnitOut[i].Name[0] != '\0'; }
  // in<i> as the block evaluates it: with InvertInput of i set, 1 for 0 and
  // 0 for every other value.
  double Input(int i) const {
    const double x = m_rec.ValueIn[i];
    if (m_rec.InvertInput[i] == 0) return x;
    return x == 0.0 ? 1.0 : 0.0;
  }

  const LogicBlockData& Record() const { return m_rec; }
  LogicBlockData& Record() { return m_rec; }
  int Id() const { return m_rec.Id; }
  int Typ() const { return m_rec.Typ; }

  // The list that owns the block; set when the block is appended.
  void SetList(CLogicBlockList* list) { m_list = list; }
  CLogicBlockList* List() const { return m_list; }

  // The tick passes the block has work in; the factory sets it from the
  // class. A block made otherwise (tests) gets every pass.
  unsigned TickWork() const { return m_tick_work; }
  void SetTickWork(unsigned work) { m_tick_work = work; }

 protected:
  LogicBlockData m_rec;
  int ZyklCount = 0;             // seconds until the next cyclic resend
  double ValueSperreOld = 0.0;   // lock value after the previous lock telegram
  // Set by classes whose block name becomes a file name or an INI key: such a
  // name must pass LogicBlockName_IsSafe.
  bool m_name_is_path = false;
  // Set by classes that keep state (see KeepsState).
  bool m_keeps_state = false;

 private:
  friend class CLogicBlockList;
  CLogicBlockList* m_list = nullptr;
  std::size_t m_list_pos = 0;  // position in the list, set when appended
  unsigned m_tick_work = kLogicTick10ms | kLogicTick100ms;
};

// The tick passes class Block has work in: those whose handler it (or a
// class between it and the base) declares. The base's handlers do nothing.
template <class Block>
constexpr unsigned LogicBlock_Tick_Work() {
  using Base = CLogic_GUI_Control;
  return (std::is_same_v<decltype(&Block::OnTimer_10ms), void (Base::*)()> ? 0u : kLogicTick10ms) |
         (std::is_same_v<decltype(&Block::OnTimer_100ms), void (Base::*)()> ? 0u : kLogicTick100ms);
}
