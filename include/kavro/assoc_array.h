// The associative array of the key rings: a 16-way trie over index keys
// read four bits at a time through the owner's operations, with shortcut
// nodes that skip levels where all keys below agree.
//
// Every change is prepared as an edit (all allocation done then, so it can
// fail only with -ENOMEM and nothing changes), then committed by one
// pointer update: readers under RCU see either the old or the new tree.
// Replaced nodes, and objects that left the array, are freed after a grace
// period. Objects must be aligned to at least 4 bytes. The owner serialises
// writers (prepare to commit or discard).
#pragma once

#include <kavro/err.h>
#include <kavro/types.h>

struct assoc_array_ops {
    // Chunk `level` (of the width of a long) of an index key or of the key
    // of a stored object.
    unsigned long (*get_key_chunk)(const void *index_key, int level);
    unsigned long (*get_object_key_chunk)(const void *object, int level);
    // Whether the object has this index key.
    bool (*compare_object)(const void *object, const void *index_key);
    // The bit position of the first difference between the object's key and
    // the index key, or -1 when they are equal.
    int (*diff_objects)(const void *object, const void *index_key);
    void (*free_object)(void *object);
};

struct assoc_array {
    void *root;
    unsigned long nr_leaves_on_tree;
};

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_LEVEL_STEP 4

struct assoc_array_edit;

static inline void assoc_array_init(assoc_array *array)
{
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

// The object with this key, or none. Safe under RCU without the lock.
void *assoc_array_lookup(const assoc_array *array, const assoc_array_ops *ops, const void *index_key);
// Calls iterator on each object until it returns non-zero, which is
// returned.
int assoc_array_for_each(const assoc_array *array, int (*iterator)(const void *object, void *data), void *data);

// Insertion of `object` (which replaces, at commit, an object with the same
// key): the edit or ERR_PTR(-ENOMEM).
assoc_array_edit *assoc_array_insert_prepare(assoc_array *array, const assoc_array_ops *ops, const void *index_key,
                                             void *object);
// Changes the object a prepared insertion stores.
void assoc_array_edit_object_set(assoc_array_edit *edit, void *object);
// Deletion: the edit, none when the key is absent, or ERR_PTR(-ENOMEM).
assoc_array_edit *assoc_array_prepare_delete(assoc_array *array, const assoc_array_ops *ops, const void *index_key);
// Removal of everything: the edit, none for an empty array, or
// ERR_PTR(-ENOMEM).
assoc_array_edit *assoc_array_prepare_clear(assoc_array *array, const assoc_array_ops *ops);
void assoc_array_commit_edit(assoc_array_edit *edit);
void assoc_array_discard_edit(assoc_array_edit *edit);
// Keeps the objects for which iterator says true, frees the others and
// repacks the tree: 0 or -ENOMEM (then nothing changed).
int assoc_array_collect_garbage(assoc_array *array, const assoc_array_ops *ops,
                                bool (*iterator)(void *object, void *data), void *data);
