// The table catalogue: a tree keyed by table name ("&str") whose values are TableDefinitions.
// Roots of tables changed in a write transaction wait in pending_table_updates until commit
// writes them into their definitions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tree_store/btree.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/table_tree_base.h"

namespace vost {

// Read-only lookup of a definition in a catalogue.
Result<std::optional<TableDefinition>> lookup_definition(PageStore& store, const std::optional<RootRecord>& catalogue,
                                                         const std::string& name, bool clean);

class TableTree {
  public:
    TableTree(PageStore& store, std::optional<RootRecord> root, std::vector<PageAddress>& freed, PageTracker& tracker)
        : store_(store), root_(root), freed_(freed), tracker_(tracker) {}

    Result<std::optional<TableDefinition>> get_definition(const std::string& name);
    Result<void> insert_definition(const std::string& name, const TableDefinition& def);
    Result<bool> delete_definition(const std::string& name);
    void stage_root(const std::string& name, std::optional<RootRecord> root) { pending_[name] = root; }
    std::optional<std::optional<RootRecord>> pending_root(const std::string& name) const;
    Result<void> flush_table_roots();
    Result<std::optional<RootRecord>> finalize_root();
    void clear_pending() { pending_.clear(); }
    const std::optional<RootRecord>& root() const { return root_; }

  private:
    PageStore& store_;
    std::optional<RootRecord> root_;
    std::vector<PageAddress>& freed_;
    PageTracker& tracker_;
    std::map<std::string, std::optional<RootRecord>> pending_;
    TreeKind kind_ = TreeKind::str_bytes();
};

// Verifies the checksums of a catalogue and of every table it lists.
Result<bool> verify_all_tables(PageStore& store, const std::optional<RootRecord>& catalogue);
// Repair: marks every page of a catalogue and of its tables allocated.
Result<void> mark_all_pages_allocated(PageStore& store, const std::optional<RootRecord>& catalogue);

}  // namespace vost
