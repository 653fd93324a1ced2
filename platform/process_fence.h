#pragma once
// An asymmetric fence pair for a protocol where one side runs all the time and the other
// rarely: the frequent side orders its store before its later loads with a compiler barrier
// only, and the rare side's heavy fence makes that barrier a full one on every thread of the
// process that runs at that moment (threads not running pass a full barrier when they are
// scheduled again). Where the host cannot do that, the light side must fence itself.
namespace Platform {

// Whether HeavyProcessFence works in this process; asked once, the answer never changes.
bool HeavyProcessFenceAvailable();
// A full memory barrier on every running thread of the process, this one included; false
// when it could not be made (never once HeavyProcessFenceAvailable() said yes).
bool HeavyProcessFence();

} // namespace Platform
