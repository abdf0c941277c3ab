// The task framework under a scripted scheduler: paths, numbering, the failure raised by
// a run, and trees whose failures must reach the root exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/gcf/gcf-task.h"

namespace {

// Reads the text from record 0, the head of the error's chain. A null text becomes an empty
// string, because a std::string must not be built from a null pointer.
std::string message_of(GCF_Error* e) {
  const char* text = nullptr;
  GER_get_details(&e->gce_Records[0].gid_Base, nullptr, nullptr, nullptr, &text);
  return text != nullptr ? text : "";
}

// A node of a scripted tree; its data word points back to it.
struct Node {
  // Both records live inside the node, and tasks refer to parents and partners by address, so a
  // node must stay in place while its tree runs.
  GCF_Task task{};
  GCF_Task cont{};
  std::string name;
  bool fail = false;
  std::vector<Node*> children;  // made and queued when the node runs
  bool arm_continuation = false;
  int completions = 0;
};

// Serves the framework's callbacks from one FIFO queue on one thread, so a tree runs in the same
// order on each run. The callbacks receive a GCF_Scheduler pointer and cast it down, which holds
// because they are installed on Script objects alone. gcs_Context1 points back at the object, so a
// Script must not be copied or moved.
struct Script : GCF_Scheduler {
  std::deque<GCF_Task*> queue;
  std::map<GCF_Error*, std::vector<std::string>> failures;  // texts each error carries
  std::vector<std::string> root_failures;
  int roots_finished = 0;
  uint32_t next_root = 1;
  GCF_Task* current = nullptr;
  GCF_SharedError shared{};
  std::vector<std::unique_ptr<Node>> nodes;
  GCF_RunEntry table[2]{};

  Script() {
    // Assigns the base part alone: the scheduler fields are reset before the callbacks go in, and
    // the queue, table and other members keep their values.
    static_cast<GCF_Scheduler&>(*this) = GCF_Scheduler{};
    gcs_NumberRoot = [](GCF_Scheduler* s) { return static_cast<Script*>(s)->next_root++; };
    gcs_RootFinished = [](GCF_Scheduler* s) { ++static_cast<Script*>(s)->roots_finished; };
    gcs_RootError = [](GCF_Scheduler* s, GCF_Error* e) {
      auto* me = static_cast<Script*>(s);
      for (const std::string& f : me->failures[e]) me->root_failures.push_back(f);
    };
    // A task that becomes ready goes to the back of the queue. Null is returned so that run()
    // picks it up later and it is not run twice.
    gcs_Next = [](GCF_Scheduler* s, GCF_Task* r) -> GCF_Task* {
      static_cast<Script*>(s)->queue.push_back(r);
      return nullptr;
    };
    gcs_TaskStarts = [](GCF_Scheduler* s, GCF_Task* t) { static_cast<Script*>(s)->current = t; };
    gcs_TaskEnds = [](GCF_Scheduler* s) { static_cast<Script*>(s)->current = nullptr; };
    gcs_CurrentTask = [](GCF_Scheduler* s) { return static_cast<Script*>(s)->current; };
    gcs_Status = [](GCF_Scheduler*) -> uint32_t { return 0; };
    // Moves the texts recorded for one error to the error that takes it over. Clearing the source
    // list is what makes a duplicate in root_failures mean a real double report.
    gcs_HandOver = [](GCF_Error* error, void* context, GCF_Error* own) {
      auto* me = static_cast<Script*>(context);
      std::vector<std::string> carried = me->failures[error];
      if (carried.empty()) carried.push_back(message_of(error));  // straight from a run
      auto& to = me->failures[own];
      to.insert(to.end(), carried.begin(), carried.end());
      me->failures[error].clear();
      // The first failure fills the receiving error; later ones add their text to the list but
      // leave the stored error alone.
      if (!GER_get_category(&own->gce_Records[0].gid_Base, nullptr)) {
        GER_copy(&own->gce_Records[0].gid_Base, &error->gce_Records[0].gid_Base);
      }
    };
    gcs_Context1 = this;
    // Creates the children and queues them before returning, so a node with fail set reports its
    // failure while its children are still pending. The number 0 leaves the numbering to the
    // parent, in the order of the children vector.
    table[0].gre_Run = [](GCF_Error*, uint64_t data, GCF_Error*, const GCF_RunEntry*) {
      auto* n = reinterpret_cast<Node*>(data);
      for (Node* c : n->children) {
        gcf_task_pair_init(&c->task, &c->cont, nullptr, n->task.gct_Scheduler, &n->task, 0, 0, 0, 1, 0,
                           reinterpret_cast<uint64_t>(c));
        c->task.gct_Shared = n->task.gct_Shared;
        c->cont.gct_Shared = n->task.gct_Shared;
        hook(c);
        static_cast<Script*>(n->task.gct_Scheduler)->queue.push_back(&c->task);
      }
      // The continuation gets the same node as its data word, so the completion hook can still
      // cast it back.
      if (n->arm_continuation) gcf_task_reuse_partner(&n->task, 1, reinterpret_cast<uint64_t>(n), 0);
      return !n->fail;
    };
    table[1].gre_Run = [](GCF_Error*, uint64_t, GCF_Error*, const GCF_RunEntry*) { return true; };
    gcs_RunTable = table;
    gcs_RunCount = 2;
  }
  // The hook casts gct_Data to a Node, so it suits only tasks whose data word is a node's address.
  // Tests that pass 0 as data do not install it.
  static void hook(Node* n) {
    // Method 0 runs once when a task record completes: count it per node.
    n->task.gct_Nothing = [](GCF_Task* t) { ++reinterpret_cast<Node*>(t->gct_Data)->completions; };
    n->cont.gct_Nothing = n->task.gct_Nothing;
  }
  // The vector holds pointers, so the returned node keeps its address when more nodes are added;
  // it lives as long as the Script.
  Node* node(const std::string& name, bool fail = false) {
    nodes.push_back(std::make_unique<Node>());
    Node* n = nodes.back().get();
    n->name = name;
    n->fail = fail;
    return n;
  }
  // Running a task may queue children or a continuation, so the loop goes on until the queue is
  // empty. With next_root at 1 the root is numbered 1, and paths in the tree start with it.
  void run(Node* root) {
    gcf_task_pair_init(&root->task, &root->cont, &shared, this, nullptr, 0, 0, 0, 1, 0, reinterpret_cast<uint64_t>(root));
    hook(root);
    queue.push_back(&root->task);
    while (!queue.empty()) {
      GCF_Task* t = queue.front();
      queue.pop_front();
      gcf_task_run_and_complete(t);
    }
  }
};

TEST(GcfTask, PathsCutAtTheFrontWithTheirSeparators) {
  Script s;
  Node* a = s.node("a");
  Node* b = s.node("b");
  Node* c = s.node("c");
  gcf_task_pair_init(&a->task, &a->cont, &s.shared, &s, nullptr, 1, 0, 0, 1, 0, 0);
  gcf_task_pair_init(&b->task, &b->cont, &s.shared, &s, &a->task, 2, 0, 0, 1, 0, 0);
  gcf_task_pair_init(&c->task, &c->cont, &s.shared, &s, &b->task, 3, 0, 0, 1, 0, 0);
  struct Case {
    uint32_t size;
    const char* text;
    uint32_t result;
  };
  // The result counts the terminator: "1.2.3" needs 6 bytes. With 5 bytes four characters fit, but
  // ".2.3" would begin with a separator, so "2.3" remains and the result is 4. With 3 bytes ".3"
  // is shortened to "3" in the same way.
  const Case cases[] = {{16, "1.2.3", 6}, {6, "1.2.3", 6}, {5, "2.3", 4}, {4, "2.3", 4}, {3, "3", 2}, {2, "3", 2}};
  for (const Case& k : cases) {
    char buffer[16];
    // The filler makes a missing terminator show up as a wrong string.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(gcf_task_path(&c->task, buffer, k.size), k.result) << k.size;
    EXPECT_STREQ(buffer, k.text) << k.size;
  }
  // A zero size or a null buffer yields 0 and writes nothing, while a null task still yields an
  // empty string, whose terminator counts as 1.
  char one = 'x';
  EXPECT_EQ(gcf_task_path(&c->task, &one, 0), 0u);
  EXPECT_EQ(one, 'x');
  EXPECT_EQ(gcf_task_path(&c->task, nullptr, 8), 0u);
  char empty[4] = "zzz";
  EXPECT_EQ(gcf_task_path(nullptr, empty, sizeof empty), 1u);
  EXPECT_STREQ(empty, "");
}

TEST(GcfTask, NumbersComeFromTheParentOrTheScheduler) {
  Script s;
  s.next_root = 41;
  Node* root = s.node("r");
  Node* c1 = s.node("c1");
  Node* c2 = s.node("c2");
  gcf_task_pair_init(&root->task, &root->cont, &s.shared, &s, nullptr, 0, 0, 1, 1, 0, 0);
  gcf_task_pair_init(&c1->task, &c1->cont, &s.shared, &s, &root->task, 0, 0, 0, 1, 0, 0);
  gcf_task_pair_init(&c2->task, &c2->cont, &s.shared, &s, &root->task, 0, 0, 0, 1, 0, 0);
  EXPECT_EQ(root->task.gct_Number, 41u);
  EXPECT_EQ(c1->task.gct_Number, 1u);
  EXPECT_EQ(c2->task.gct_Number, 2u);
  // Two of the three come from the children, so creating a child already raises its parent's
  // count, before anything has run.
  EXPECT_EQ(root->task.gct_Pending, 3u);
  EXPECT_EQ(c1->task.gct_Inherited, 1);  // from the parent
  EXPECT_EQ(c1->cont.gct_Kind, kGcfContinuation);
  EXPECT_EQ(c1->cont.gct_Partner, &c1->task);
  // Without a current task the query answers the negation of the status.
  EXPECT_TRUE(gcf_scheduler_query(&s));
  s.gcs_Status = [](GCF_Scheduler*) -> uint32_t { return 1; };
  EXPECT_FALSE(gcf_scheduler_query(&s));
  // The status is still 1 here, yet the answer turns true: a current task takes precedence over
  // the status.
  s.current = &c1->task;
  EXPECT_TRUE(gcf_scheduler_query(&s));
  char path[8];
  EXPECT_EQ(gcf_current_task_path(&s, path, sizeof path), 5u);
  EXPECT_STREQ(path, "41.1");
}

TEST(GcfTask, AFailedRunRaisesOnceWithItsPath) {
  Script s;
  Node* root = s.node("r");
  Node* child = s.node("c", true);
  gcf_task_pair_init(&root->task, &root->cont, &s.shared, &s, nullptr, 1, 0, 0, 1, 0, 0);
  gcf_task_pair_init(&child->task, &child->cont, &s.shared, &s, &root->task, 0, 0, 0, 1, 0,
                     reinterpret_cast<uint64_t>(child));
  // Runs the task without completing it, so its own error can be examined before anything passes
  // to the parent.
  gcf_task_run(&child->task);
  // The failure is the child's own at once; the shared error is empty again.
  EXPECT_FALSE(GER_get_category(&s.shared.gse_Error.gce_Records[0].gid_Base, nullptr));
  ASSERT_TRUE(gcf_task_failed(&child->task));
  uint32_t number = 0;
  ASSERT_TRUE(GER_get_number(&child->task.gct_OwnError->gce_Records[0].gid_Base, &number));
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(message_of(child->task.gct_OwnError), "GCF: Task 1.1 failed");
  // A failure already in the shared error is not replaced by the run's own.
  GER_raise(&s.shared.gse_Error.gce_Records[0].gid_Base, "ARR_ErrNum", 3, nullptr);
  Node* again = s.node("again", true);
  gcf_task_pair_init(&again->task, &again->cont, nullptr, &s, &root->task, 0, 0, 0, 1, 0,
                     reinterpret_cast<uint64_t>(again));
  // The shared error was passed as null and is set by hand, as the run callback above does for
  // children.
  again->task.gct_Shared = &s.shared;
  gcf_task_run(&again->task);
  ASSERT_TRUE(GER_get_number(&again->task.gct_OwnError->gce_Records[0].gid_Base, &number));
  EXPECT_EQ(number, 3u);
}

TEST(GcfTask, TreesReportEveryFailureOnceAndCompleteEveryParentOnce) {
  Script s;
  Node* root = s.node("root");
  Node* a = s.node("a");
  Node* b = s.node("b", true);  // fails while its child is still pending
  Node* b1 = s.node("b1");
  Node* c = s.node("c");
  Node* c1 = s.node("c1", true);
  Node* d = s.node("d");       // arms its continuation
  Node* d1 = s.node("d1");
  root->children = {a, b, c, d};
  b->children = {b1};
  c->children = {c1};
  d->children = {d1};
  d->arm_continuation = true;
  // Numbering follows the children vectors: a is 1.1, b is 1.2, c is 1.3 and d is 1.4, which makes
  // c1 1.3.1. The queue runs a to d before b1, c1 and d1.
  s.run(root);
  EXPECT_EQ(s.roots_finished, 1);
  for (Node* n : {root, a, b, b1, c, c1, d, d1}) EXPECT_EQ(n->completions, 1) << n->name;
  std::vector<std::string> got = s.root_failures;
  // Sorting leaves the order of arrival out of the comparison, while a lost or repeated failure
  // still shows.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"GCF: Task 1.2 failed", "GCF: Task 1.3.1 failed"}));
  // The root's own run succeeded; it counts as failed because of what its descendants handed up.
  EXPECT_TRUE(gcf_task_failed(&root->task));
}

TEST(GcfTask, ExecutorsSubmitToTheirFunction) {
  GCF_Executor e;
  int seen = 0;
  // The first context is the address of seen and the submitted argument is added to it, so the 3
  // shows that both pointers arrive. The gce_Nothing call must leave that sum unchanged.
  gcf_executor_init(&e, [](void* arg, void* c1, void*, GCF_Executor*) { *static_cast<int*>(c1) += *static_cast<int*>(arg); },
                    &seen, nullptr);
  int three = 3;
  e.gce_Submit(&e, &three);
  e.gce_Nothing(&e);
  EXPECT_EQ(seen, 3);
  GCF_Marker m;
  gcf_marker_init(&m);
  EXPECT_EQ(m.gcm_Word, ~uint64_t{0});
  EXPECT_EQ(m.gcm_Half, 0);
}

}  // namespace
