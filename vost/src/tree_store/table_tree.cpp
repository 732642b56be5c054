/*
 * Keeps the catalogue tree that maps table names to stored definitions, and walks it to check or
 * mark the pages of a whole database. Staged table roots are written into their definitions by
 * flush_table_roots, which edits the catalogue, so finalize_root has to come after it. Changes go
 * through a MutatorCtx that shares the caller's freed list and page tracker. The two walks at the
 * end first handle the catalogue's own pages, then decode each definition to reach its table.
 */
#include "tree_store/table_tree.h"

#include "multimap_table.h"

namespace vost {

namespace {
// The returned view points into s, so the string has to outlive it.
Bytes name_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
}  // namespace

Result<std::optional<TableDefinition>> lookup_definition(PageStore& store, const std::optional<RootRecord>& catalogue,
                                                         const std::string& name, bool clean) {
    TreeKind kind = TreeKind::str_bytes();
    VOST_TRY(entry, tree_get(store, kind, catalogue, name_bytes(name), clean));
    if (!entry) return std::optional<TableDefinition>();
    VOST_TRY(def, TableDefinition::from_bytes(entry->value()));
    return std::optional<TableDefinition>(std::move(def));
}

Result<std::optional<TableDefinition>> TableTree::get_definition(const std::string& name) {
    return lookup_definition(store_, root_, name, false);
}

Result<void> TableTree::insert_definition(const std::string& name, const TableDefinition& def) {
    auto bytes = def.to_bytes();
    MutatorCtx ctx{store_, kind_, freed_, tracker_, true};
    VOST_TRY_VOID(tree_insert(ctx, root_, name_bytes(name), bytes));
    return {};
}

Result<bool> TableTree::delete_definition(const std::string& name) {
    MutatorCtx ctx{store_, kind_, freed_, tracker_, true};
    VOST_TRY(removed, tree_remove(ctx, root_, name_bytes(name)));
    return removed.has_value();
}

// Two levels of optional: an outer nullopt means nothing is staged for the name, an inner one
// means the table was staged as empty.
std::optional<std::optional<RootRecord>> TableTree::pending_root(const std::string& name) const {
    auto it = pending_.find(name);
    if (it == pending_.end()) return std::nullopt;
    return it->second;
}

Result<void> TableTree::flush_table_roots() {
    // The map is taken out first; a moved-from map has unspecified content, hence the clear.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [name, root] : pending) {
        VOST_TRY(def, get_definition(name));
        VOST_ASSERT(def.has_value(), "pending root of a table missing from the catalogue");
        // An unchanged root leaves the definition alone, which spares a catalogue edit.
        if (def->root == root) continue;
        VOST_TRY(final_root, vost::finalize_root(store_, def->tree_kind(), root));
        def->root = final_root;
        VOST_TRY_VOID(insert_definition(name, *def));
    }
    return {};
}

Result<std::optional<RootRecord>> TableTree::finalize_root() {
    VOST_TRY(r, vost::finalize_root(store_, kind_, root_));
    root_ = r;
    return r;
}

Result<bool> verify_all_tables(PageStore& store, const std::optional<RootRecord>& catalogue) {
    if (!catalogue) return true;
    TreeKind kind = TreeKind::str_bytes();
    // The catalogue is checked before its entries are read, because the table checksums compared
    // below come from those entries.
    VOST_TRY(ok, verify_checksums(store, kind, catalogue->root, catalogue->checksum));
    if (!ok) return false;
    VOST_TRY(it, RangeIter::open(store, kind, catalogue, std::nullopt, std::nullopt, false));
    while (true) {
        VOST_TRY(e, it.next());
        if (!e) break;
        VOST_TRY(def, TableDefinition::from_bytes(e->value()));
        if (def.kind == TableKind::Multimap) {
            VOST_TRY(m_ok, verify_multimap(store, def));
            if (!m_ok) return false;
        } else if (def.root) {
            VOST_TRY(t_ok, verify_checksums(store, def.tree_kind(), def.root->root, def.root->checksum));
            if (!t_ok) return false;
        }
    }
    return true;
}

Result<void> mark_all_pages_allocated(PageStore& store, const std::optional<RootRecord>& catalogue) {
    if (!catalogue) return {};
    TreeKind kind = TreeKind::str_bytes();
    auto mark = [&](PageAddress p) { return store.mark_allocated_checked(p); };
    VOST_TRY_VOID(visit_pages(store, kind, catalogue->root, mark));
    VOST_TRY(it, RangeIter::open(store, kind, catalogue, std::nullopt, std::nullopt, false));
    while (true) {
        VOST_TRY(e, it.next());
        if (!e) break;
        VOST_TRY(def, TableDefinition::from_bytes(e->value()));
        // A normal table without a root is empty and has no pages to mark.
        if (def.kind == TableKind::Multimap)
            VOST_TRY_VOID(visit_multimap_pages(store, def, mark));
        else if (def.root)
            VOST_TRY_VOID(visit_pages(store, def.tree_kind(), def.root->root, mark));
    }
    return {};
}

}  // namespace vost
