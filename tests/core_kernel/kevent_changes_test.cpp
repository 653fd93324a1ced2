// posix_kevent change lists: each case applies a preset, then the list under test, and checks
// the result, errno, log lines and what later polls deliver.

#include <string>
#include <utility>
#include <vector>

#include "tests/core_kernel/equeue_test_support.h"

namespace {

using namespace EqueueTest;

using Delivered = std::vector<std::pair<uint64_t, uint64_t>>;  // (ident, udata) in order

// One row of the table. Rows are filled by position, so trailing fields that a row leaves out are
// empty lists and check nothing.
struct KeventCase {
    const char* label;
    std::vector<GuestEventRecord> preset;
    std::vector<GuestEventRecord> changes;
    int32_t capacity;  // result capacity of the call under test; it never waits
    int32_t result;
    int32_t error;     // errno when the result is -1
    // Compared only when the call does not return -1.
    Delivered returned;
    // Each entry is searched for as a substring, in no fixed order. An empty list demands that the
    // call logs no error at all.
    std::vector<std::string> logs;
    // The number of entries is also the number of polls: {{}} means one poll that must deliver
    // nothing, while {} would mean no poll.
    std::vector<Delivered> polls;        // successive polls after the call
    std::vector<uint64_t> absent_users;  // user idents that must not be registered afterwards
    std::vector<uint64_t> present_users;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KeventCase.
void PrintTo(const KeventCase& c, std::ostream* os) {
    *os << c.label;
}

// A zero timeout turns kevent into a poll. A null timeout would mean waiting without limit.
const GuestTimespec kNoWait{0, 0};

// Keeps only ident and udata, so a wrong filter, flags or data in a delivered record goes
// unnoticed here. The order of the records is kept and compared.
Delivered Take(const GuestEventRecord* records, int32_t count) {
    Delivered taken;
    for (int32_t i = 0; i < count; ++i) {
        taken.emplace_back(records[i].ident, records[i].udata);
    }
    return taken;
}

class KeventChanges : public ::testing::TestWithParam<KeventCase> {};

// The call under test runs between the preset and the polls, all on one queue, so each poll sees
// what the earlier calls left triggered.
TEST_P(KeventChanges, ApplyInOrder) {
    const KeventCase& c = GetParam();
    ScopedQueue queue;
    if (!c.preset.empty()) {
        // With capacity 0 nothing is collected, so what the preset triggers is still there for the
        // call under test. The null timeout relies on a zero-capacity call not waiting.
        ASSERT_EQ(posix_kevent(queue.handle, c.preset.data(), static_cast<int32_t>(c.preset.size()),
                               nullptr, 0, nullptr),
                  0);
    }
    // Eight records bound both the capacity of a row and the polls below, which pass 8 as a
    // literal.
    GuestEventRecord results[8] = {};
    *duskrend_gpu_errno() = 0;
    // Capture starts after the preset and ends before the polls, so only the log lines of the call
    // under test count.
    testing::internal::CaptureStderr();
    const int32_t result = posix_kevent(queue.handle, c.changes.empty() ? nullptr : c.changes.data(),
                                        static_cast<int32_t>(c.changes.size()), results, c.capacity,
                                        &kNoWait);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    if (result == -1) {
        EXPECT_EQ(*duskrend_gpu_errno(), c.error);
    } else {
        EXPECT_EQ(Take(results, result), c.returned);
    }
    for (const std::string& line : c.logs) {
        EXPECT_NE(log.find("GPU [Kernel.Event] <Error> equeue_exports.cpp"), std::string::npos) << log;
        EXPECT_NE(log.find(line), std::string::npos) << "missing '" << line << "' in\n" << log;
    }
    if (c.logs.empty()) {
        EXPECT_EQ(log.find("<Error>"), std::string::npos) << log;
    }
    for (size_t i = 0; i < c.polls.size(); ++i) {
        SCOPED_TRACE("poll " + std::to_string(i));
        // An empty change list with a zero timeout only collects. It also consumes: events with
        // EV_CLEAR or EV_ONESHOT are gone from the next poll.
        const int32_t count = posix_kevent(queue.handle, nullptr, 0, results, 8, &kNoWait);
        ASSERT_GE(count, 0);
        EXPECT_EQ(Take(results, count), c.polls[i]);
    }
    // Registration is checked apart from delivery, because an event that is registered but not
    // triggered looks the same to a poll as one that is absent.
    for (const uint64_t ident : c.absent_users) {
        EXPECT_FALSE(FindEventQueue(queue.handle)->HasEvent(ident, kUser)) << ident;
    }
    for (const uint64_t ident : c.present_users) {
        EXPECT_TRUE(FindEventQueue(queue.handle)->HasEvent(ident, kUser)) << ident;
    }
}

// Without EV_CLEAR in more_flags the event stays triggered after delivery, and every later poll
// returns it again.
GuestEventRecord AddUser(uint64_t ident, uint16_t more_flags = 0) {
    return Change(ident, kUser, EV_ADD | more_flags);
}
// Carries no EV_ADD, so it needs an event registered earlier, else the list fails with ENOENT (2).
// The udata given here replaces the 0 from AddUser in what is delivered.
GuestEventRecord Trigger(uint64_t ident, uint64_t udata) {
    return Change(ident, kUser, 0, NOTE_TRIGGER, 0, udata);
}

// Rows with capacity 0 leave the triggered events to the polls; rows with capacity 4 collect them
// in the call itself. In FailingChangeLeavesEarlierOnesApplied, user 1 is added and triggered,
// then deleting 99 fails with ENOENT (2). The call returns -1, the poll still delivers {1, 0x11},
// and user 2, listed after the failure, is never added. The line break ending each expected log
// text pins the whole name, which matters where the name is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeventChanges,
    ::testing::Values(
        KeventCase{"AddAndDelete",
                   {},
                   {AddUser(1), AddUser(2), Change(1, kUser, EV_DELETE), Trigger(2, 5)},
                   0, 0, 0, {}, {},
                   {{{2, 5}}, {{2, 5}}},  // a user event without EV_CLEAR stays triggered
                   {1}},
        KeventCase{"NoteTriggerWakesAndSetsUdata",
                   {AddUser(7, EV_CLEAR)},
                   {Trigger(7, 0x99)},
                   4, 1, 0, {{7, 0x99}}, {},
                   {{}},
                   {}},
        KeventCase{"AddWithNoteTriggerAddsTriggered",
                   {},
                   {Change(6, kUser, EV_ADD | EV_CLEAR, NOTE_TRIGGER, 0, 0x66)},
                   4, 1, 0, {{6, 0x66}}, {},
                   {{}},
                   {}},
        KeventCase{"NoteTriggerWithoutUserEventIsENOENT",
                   {},
                   {Trigger(8, 1)},
                   4, -1, 2, {}, {},
                   {{}},
                   {}},
        KeventCase{"OneShotDeliveredOnceThenRemoved",
                   {AddUser(3, EV_ONESHOT)},
                   {Trigger(3, 0x33)},
                   0, 0, 0, {}, {},
                   {{{3, 0x33}}, {}},
                   {3}},
        KeventCase{"ClearDeliveredOncePerTrigger",
                   {AddUser(4, EV_CLEAR)},
                   {Trigger(4, 0x44)},
                   0, 0, 0, {}, {},
                   {{{4, 0x44}}, {}},
                   {}},
        KeventCase{"UnsupportedFilterSkippedWithItsName",
                   {},
                   {Change(1, -1, EV_ADD), AddUser(9), Trigger(9, 1)},
                   0, 0, 0, {}, {"Unsupported event filter Read\n"},
                   {{{9, 1}}},
                   {}},
        KeventCase{"UnsupportedFilterWithoutName",
                   {},
                   {Change(1, -8, EV_ADD | EV_DELETE, NOTE_TRIGGER)},
                   0, 0, 0, {}, {"Unsupported event filter \n"},
                   {{}},
                   {}},
        KeventCase{"UnhandledFflagsLoggedAndChangeApplied",
                   {},
                   {Change(5, kUser, EV_ADD, 0x2), Change(0x21, kVideoOut, EV_ADD, 0x10)},
                   0, 0, 0, {},
                   {"Unhandled fflags 0x2 for event filter User\n",
                    "Unhandled fflags 0x10 for event filter VideoOut\n"},
                   {{}},
                   {},
                   {5}},
        KeventCase{"FailingChangeLeavesEarlierOnesApplied",
                   {},
                   {AddUser(1), Trigger(1, 0x11), Change(99, kUser, EV_DELETE), AddUser(2)},
                   4, -1, 2, {}, {},
                   {{{1, 0x11}}},
                   {2},
                   {1}},
        KeventCase{"DeleteOfAbsentGraphicsEventIsENOENT",
                   {},
                   {Change(0x40, kGraphicsCore, EV_ADD), Change(0x40, kGraphicsCore, EV_DELETE),
                    Change(0x40, kGraphicsCore, EV_DELETE)},
                   0, -1, 2, {}, {},
                   {{}},
                   {}},
        KeventCase{"NresultsZeroReturnsZeroWithoutWaiting",
                   {AddUser(1), Trigger(1, 0x1)},
                   {},
                   0, 0, 0, {}, {},
                   {{{1, 0x1}}},
                   {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// One call with a single bad argument; the others are valid, so the errno can come only from that
// one.
struct BadListCase {
    const char* label;
    bool changes_null;
    int32_t change_count;
    bool results_null;
    int32_t capacity;
    int32_t error;
};

void PrintTo(const BadListCase& c, std::ostream* os) {
    *os << c.label;
}

class KeventBadLists : public ::testing::TestWithParam<BadListCase> {};

// All rows but NullChanges pass a list that would add user 1. Its absence afterwards shows that
// the arguments are checked before the first change is applied.
TEST_P(KeventBadLists, FailWithErrnoAndChangeNothing) {
    const BadListCase& c = GetParam();
    ScopedQueue queue;
    GuestEventRecord changes[1] = {AddUser(1)};
    GuestEventRecord results[1] = {};
    *duskrend_gpu_errno() = 0;
    EXPECT_EQ(posix_kevent(queue.handle, c.changes_null ? nullptr : changes, c.change_count,
                           c.results_null ? nullptr : results, c.capacity, &kNoWait),
              -1);
    EXPECT_EQ(*duskrend_gpu_errno(), c.error);
    EXPECT_FALSE(FindEventQueue(queue.handle)->HasEvent(1, kUser));
}

// A negative count gives EINVAL (22) and a null list with a count of 1 gives EFAULT (14). Null is
// accepted where the count is 0, as the calls in KeventChanges show.
INSTANTIATE_TEST_SUITE_P(Cases, KeventBadLists,
                         ::testing::Values(BadListCase{"NegativeChangeCount", false, -1, false, 1, 22},
                                           BadListCase{"NegativeCapacity", false, 1, false, -1, 22},
                                           BadListCase{"NullChanges", true, 1, false, 1, 14},
                                           BadListCase{"NullResults", false, 1, true, 1, 14}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

} // namespace
