// Administration of queue managers and their queues, for the operator tools and the tests.
//
// Everything an application does with messages goes through the MQI calls of mqi/mqi.h; this
// interface covers what a commercial product leaves to its control commands: creating,
// starting, stopping and deleting queue managers, and defining, altering, clearing and listing
// queues. It works on whichever store the QM_STORE environment variable selects (see
// docs/queue-managers.md): a folder for the embedded store (default /var/lib/qtransfer).
//
// Every function may be called while other processes are connected to the queue manager.
#ifndef QT_MQI_ADMIN_H
#define QT_MQI_ADMIN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mqi/connect_cause.h"
#include "platform/status.h"

namespace mqi {

// The outcome of an administrative operation: a failure carries a message for an operator
// and, where one fits, the MQ reason code that an MQI call would have given (else 0).
using Status = qt::Status;
template <typename T>
using Result = qt::Result<T>;

struct QueueManagerOptions {
  int32_t codedCharSetId = 819;            // CCSID of the queue manager
  int32_t maxUncommittedMsgs = 100000000;  // per unit of work, 2024 beyond it
  int32_t maxMsgLength = 4194304;          // queue manager limit, 2031 beyond it
  bool makeDefault = false;                // the queue manager a blank MQCONN name reaches
  // The threshold a queue defined without one gets (0: none), and the dead-letter queue,
  // which creation defines as a local queue (blank: none).
  int32_t defaultBackoutThreshold = 0;
  std::string deadLetterQName;
};

// Changes to a queue manager; unset optionals keep their values.
struct QueueManagerChanges {
  std::optional<std::string> deadLetterQName;  // blank: none; else an existing local queue
  std::optional<int32_t> defaultBackoutThreshold;
  // Seconds a session of the PostgreSQL store may go without renewing its lease before the
  // other sessions end it and back out its work (kMinSessionLease..kMaxSessionLease). The
  // embedded store has no leases and refuses it.
  std::optional<int32_t> sessionLeaseSeconds;
};

constexpr int32_t kDefaultSessionLease = 15;
constexpr int32_t kMinSessionLease = 2;
constexpr int32_t kMaxSessionLease = 86400;

struct QueueManagerInfo {
  std::string name;
  bool running = false;    // started and not stopped
  bool quiescing = false;  // a quiesce is in progress
  bool isDefault = false;
  int32_t codedCharSetId = 0;
  int32_t maxUncommittedMsgs = 0;
  int32_t maxMsgLength = 0;
  int32_t connections = 0;      // live connections
  std::string deadLetterQName;  // blank: none
  int32_t defaultBackoutThreshold = 0;
  int32_t sessionLeaseSeconds = 0;  // 0: the store has no leases (embedded)
  std::string problem;  // listing only: why the queue manager cannot be read; empty when sound
};

// Attributes of a local queue. On alter, unset optionals keep their values.
struct QueueAttributes {
  std::optional<int32_t> maxMsgLength;         // default 4194304
  std::optional<int32_t> maxQDepth;            // default 999999999
  std::optional<int32_t> defPriority;          // default 0
  std::optional<int32_t> defPersistence;       // default MQPER_PERSISTENT
  std::optional<int32_t> defInputOpenOption;   // default MQOO_INPUT_SHARED
  std::optional<int32_t> shareability;         // default MQQA_SHAREABLE
  std::optional<int32_t> msgDeliverySequence;  // default MQMDS_PRIORITY
  std::optional<int32_t> inhibitGet;           // default MQQA_GET_ALLOWED
  std::optional<int32_t> inhibitPut;           // default MQQA_PUT_ALLOWED
  std::optional<std::string> description;
  // A message got and backed out this often is set aside by the agents (0: never) to the
  // backout queue, or without one (blank) to the queue manager's dead-letter queue. A queue
  // defined without a threshold gets the queue manager's default.
  std::optional<int32_t> backoutThreshold;
  std::optional<std::string> backoutRequeueQName;
};

struct QueueInfo {
  std::string name;
  int32_t currentDepth = 0;  // counts uncommitted puts, not messages held by uncommitted gets
  int32_t openInputCount = 0;
  int32_t openOutputCount = 0;
  int32_t maxMsgLength = 0;
  int32_t maxQDepth = 0;
  int32_t defPriority = 0;
  int32_t defPersistence = 0;
  int32_t defInputOpenOption = 0;
  int32_t shareability = 0;
  int32_t msgDeliverySequence = 0;
  int32_t inhibitGet = 0;
  int32_t inhibitPut = 0;
  std::string description;
  int32_t backoutThreshold = 0;
  std::string backoutRequeueQName;
  // Messages put in units of work not yet committed (included in currentDepth). Filled by
  // listQueues and describeQueue; MQINQ leaves it 0.
  int32_t uncommittedCount = 0;
};

// The disk space of a queue manager's messages (the embedded store's files; a store that
// keeps messages elsewhere reports `kept` false and zeros).
struct StoreSpace {
  bool kept = false;
  int64_t databaseBytes = 0;  // the database and its log
  int32_t payloadFiles = 0;
  int64_t payloadBytes = 0;  // the payload files' sizes
  int64_t liveBytes = 0;     // bytes of them that messages reference
};

// What a check of a queue manager's store found: one line per check made (`checks`) and one
// per thing found wrong (`problems`, empty when the store is sound).
struct CheckReport {
  std::vector<std::string> checks;
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};

// What a compaction did.
struct CompactReport {
  int32_t filesCompacted = 0;  // mostly dead files whose live bytes were moved
  int32_t filesRemoved = 0;    // files deleted (compacted, or no longer referenced)
  int64_t bytesCopied = 0;
  int64_t bytesFreed = 0;
};

// One connection to a queue manager, as the operator sees it.
struct SessionInfo {
  int64_t id = 0;       // what endSession takes
  std::string machine;  // host name of the connected process
  int32_t processId = 0;
  std::string program;       // "" when the process did not say (an earlier version)
  int64_t startedAt = 0;     // seconds since 1970, UTC (0: not known)
  int64_t heldMessages = 0;  // messages its open unit of work has got or put
  // Milliseconds since it last renewed its lease, by the store's clock; -1 for a store
  // without leases.
  int64_t renewedAgoMs = -1;
};

// How endSession ended a session.
enum class SessionEnd {
  kBackedOut,  // its work is backed out now; its next call fails with 2009
  // Its process is alive on this machine and holds part of its unit of work in its own
  // memory: the session backs out and fails with 2009 at its next MQ call (a waiting get
  // wakes for it).
  kAtNextCall,
};

// Where queue managers live: the value of QM_STORE, or the default folder.
std::string storeLocation();
// A store location fit to print: a password in it (postgresql://user:PASSWORD@..., or a
// password=... parameter) is replaced by "***".
std::string withoutPassword(const std::string& location);

// With a dead-letter queue named in the options, the queue is defined too (and the queue
// manager removed again when that fails).
Status createQueueManager(const std::string& name, const QueueManagerOptions& options);
// A created queue manager is stopped until started; MQCONN to it gives 2059 until then.
Status startQueueManager(const std::string& name);
// quiesce: connections may finish (FAIL_IF_QUIESCING calls get 2161, MQCONN 2161/2059), then
// the queue manager stops. Otherwise it stops at once: calls on existing connections fail with
// 2162 or 2009 and waiting gets are woken. After either, MQCONN gives 2059.
Status stopQueueManager(const std::string& name, bool quiesce);
Status deleteQueueManager(const std::string& name);  // must be stopped
Result<std::vector<QueueManagerInfo>> listQueueManagers();
Result<QueueManagerInfo> describeQueueManager(const std::string& name);
Status setDefaultQueueManager(const std::string& name);
Result<StoreSpace> measureSpace(const std::string& name);
// Moves the live payloads of mostly dead files and deletes files nothing references. Safe
// while the queue manager runs.
Result<CompactReport> compactQueueManager(const std::string& name);
// Reads the whole store of a queue manager and checks it: the database's own integrity, and
// that its messages, payloads, counts and shared file agree. Safe while the queue manager
// runs; a damaged store fails to open with the reason why.
Result<CheckReport> checkQueueManager(const std::string& name);
Status setMaxUncommittedMsgs(const std::string& name, int32_t value);
// The live sessions of a queue manager (dead ones are backed out first), by id.
Result<std::vector<SessionInfo>> listSessions(const std::string& qmgr);
// Ends a session as if its process had died: its uncommitted gets come back (BackoutCount
// + 1), its uncommitted puts vanish, its handles close. An error names a session that is not
// there (never was, or already ended).
Result<SessionEnd> endSession(const std::string& qmgr, int64_t sessionId);
// A dead-letter queue must exist as a local queue when named.
Status alterQueueManager(const std::string& name, const QueueManagerChanges& changes);

Status defineQueue(const std::string& qmgr, const std::string& queue,
                   const QueueAttributes& attributes);
Status alterQueue(const std::string& qmgr, const std::string& queue,
                  const QueueAttributes& attributes);
// Fails while the queue is open or holds messages, unless purge is set (messages only).
Status deleteQueue(const std::string& qmgr, const std::string& queue, bool purge);
// Removes every committed message that no unit of work holds; returns how many.
Result<int64_t> clearQueue(const std::string& qmgr, const std::string& queue);
Result<std::vector<QueueInfo>> listQueues(const std::string& qmgr);
Result<QueueInfo> describeQueue(const std::string& qmgr, const std::string& queue);

}  // namespace mqi

#endif  // QT_MQI_ADMIN_H
