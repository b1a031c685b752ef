/*
 * Builds a query as a linked chain of parts and looks after its cached compiled form. Parts come
 * from a shared, locked free list: append takes them one at a time, and reset hands the whole
 * chain back. Reset also drops the compiled form, whose nodes return to the node pool while the
 * order and follow items are deleted.
 */
#include "engine/query/querytext.h"

#include "engine/query/compiler.h"

dbPartPool& dbPartPool::instance() {
    static dbPartPool pool;
    return pool;
}

dbPartPool::~dbPartPool() {
    while (freeList_ != nullptr) {
        dbQueryPart* next = freeList_->next;
        delete freeList_;
        freeList_ = next;
    }
}

dbQueryPart* dbPartPool::allocate() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (freeList_ != nullptr) {
            dbQueryPart* part = freeList_;
            // Unlink before the part is overwritten with defaults, which clears its next pointer.
            freeList_ = part->next;
            *part = dbQueryPart();
            return part;
        }
    }
    // The free list was empty; the heap allocation runs after the lock is released.
    return new dbQueryPart();
}

void dbPartPool::releaseChain(dbQueryPart* first, dbQueryPart* last) {
    if (first == nullptr) return;
    std::lock_guard<std::mutex> guard(lock_);
    // Overwrites last's link, so last must be the true end of the chain or the parts after it are
    // lost.
    last->next = freeList_;
    freeList_ = first;
}

dbQueryText::dbQueryText() {
    // Touching both pools here makes them outlive every query object, whatever
    // the order of static construction across translation units.
    dbPartPool::instance();
    dbNodePool::instance();
}

dbQueryText::~dbQueryText() { reset(); }

dbQueryText& dbQueryText::operator=(const char* text) {
    reset();
    return append(qpText, text);
}

dbQueryText& dbQueryText::append(dbPartKind kind, const void* value, const dbTableDesc* extra) {
    dbQueryPart* part = dbPartPool::instance().allocate();
    part->kind = kind;
    part->value = value;
    part->extra = extra;
    part->next = nullptr;
    *tail = part;
    // tail holds the address of the link to fill next, firstPart itself when the chain is empty,
    // so the first append needs no special case.
    tail = &part->next;
    return *this;
}

void dbQueryText::reset() {
    if (firstPart != nullptr) {
        dbQueryPart* last = firstPart;
        while (last->next != nullptr) last = last->next;
        dbPartPool::instance().releaseChain(firstPart, last);
    }
    firstPart = nullptr;
    // Without this, the next append would write into a part already back in the pool.
    tail = &firstPart;
    freeCompiledForm();
}

void dbQueryText::freeCompiledForm() {
    dbNodePool& pool = dbNodePool::instance();
    pool.releaseTree(compiledRoot);
    for (dbOrderItem* o = orderList; o != nullptr;) {
        dbOrderItem* next = o->next;
        pool.releaseTree(o->expression);
        delete o;
        o = next;
    }
    for (dbFollowItem* f = followList; f != nullptr;) {
        dbFollowItem* next = f->next;
        delete f;
        f = next;
    }
    compiledRoot = nullptr;
    orderList = nullptr;
    followList = nullptr;
    compiledFor = nullptr;
    limitGiven = 0;
    startKind = sfNone;
    // The remaining clause fields are rewritten by every successful compilation;
    // clearing them too keeps an uncompiled query free of stale addresses.
    limitStart = 0;
    limitCount = 0;
    limitStartParam = nullptr;
    limitCountParam = nullptr;
    followFlags = 0;
    startParam = nullptr;
}

bool dbQueryText::compileFor(dbQueryCompiler& compiler, const dbTableDesc* table) {
    // Held through the compilation, so a second thread asking for the same table waits and then
    // finds the finished form.
    std::lock_guard<std::mutex> guard(compileLock);
    if (compiledRoot != nullptr && compiledFor == table) return true;
    return compiler.compile(table, *this);
}
