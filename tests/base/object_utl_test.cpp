/*
 * Tests pooled objects that carry numbered properties and key/value pairs beside their user
 * memory. Both extras appear when first set, are reached through the object or its handle, and
 * must go when the object is freed. The last test walks a pool with a callback that can stop the
 * walk or free the object it is given.
 */
#include "base/err_utl.h"
#include "base/object_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

ObjectPool *_pool(uint32_t user_size)
{
    NapCreateInfo ci = {nullptr, 0, user_size};
    return OBJECT_CreatePool(&ci);
}

}  // namespace

TEST(ObjectPool, PropertiesGrowOnDemand)
{
    ObjectPool *pool = _pool(24);
    void *obj = OBJECT_Alloc(pool);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(obj) % 8, 0u);
    const char zeros[24] = {};
    EXPECT_EQ(std::memcmp(obj, zeros, sizeof(zeros)), 0);

    // A non-null start value shows that a failed lookup sets the result to null instead of leaving
    // it alone.
    void *out = &out;
    EXPECT_EQ(OBJECT_GetProperty(obj, 0, &out), RC_NO_SUCH);
    EXPECT_EQ(out, nullptr);
    int v = 0;
    // Setting index 5 makes the array cover 0 to 5. Index 3 then reads as null with success, while
    // 6 is out of range.
    ASSERT_EQ(OBJECT_SetProperty(obj, 5, &v), 0);
    ASSERT_EQ(OBJECT_GetProperty(obj, 5, &out), 0);
    EXPECT_EQ(out, &v);
    out = &out;
    EXPECT_EQ(OBJECT_GetProperty(obj, 3, &out), 0);  // inside the array, never set
    EXPECT_EQ(out, nullptr);
    ERR_Clear();
    EXPECT_EQ(OBJECT_GetProperty(obj, 6, &out), RC_OUT_OF_RANGE);
    EXPECT_EQ(ERR_GetCode(), RC_OUT_OF_RANGE);

    NapID id = OBJECT_GetID(pool, obj);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(OBJECT_SetPropertyByID(pool, id, 1, &v), 0);
    ASSERT_EQ(OBJECT_GetPropertyByID(pool, id, 1, &out), 0);
    EXPECT_EQ(out, &v);
    ERR_Clear();
    EXPECT_EQ(OBJECT_SetPropertyByID(pool, 99, 1, &v), RC_NO_SUCH);
    EXPECT_EQ(ERR_GetCode(), RC_NO_SUCH);
    EXPECT_EQ(OBJECT_GetPropertyByID(pool, 99, 1, &out), RC_NO_SUCH);
    OBJECT_DestroyPool(pool);
}

TEST(ObjectPool, KeyValuesAndTheirRelease)
{
    ObjectPool *pool = _pool(8);
    void *obj = OBJECT_Alloc(pool);
    EXPECT_EQ(OBJECT_GetKeyValue(obj, "type"), nullptr);
    ASSERT_EQ(OBJECT_SetKeyValue(pool, obj, "type", "admin"), 0);
    NapID id = OBJECT_GetID(pool, obj);
    ASSERT_EQ(OBJECT_SetKeyValueByID(pool, id, "Password", "x"), 0);
    EXPECT_STREQ(OBJECT_GetKeyValue(obj, "TYPE"), "admin");
    EXPECT_STREQ(OBJECT_GetKeyValueByID(pool, id, "password"), "x");
    EXPECT_EQ(OBJECT_SetKeyValueByID(pool, id + 1, "k", "v"), RC_NO_SUCH);
    EXPECT_EQ(OBJECT_GetKeyValueByID(pool, id + 1, "type"), nullptr);
    int v;
    // Gives the object an array as well as a list, so freeing it has both to release.
    OBJECT_SetProperty(obj, 40, &v);
    // The list and the array go with the object (the leak checker watches).
    OBJECT_FreeByID(pool, id);
    EXPECT_EQ(OBJECT_GetCount(pool), 0);
    EXPECT_EQ(OBJECT_GetByID(pool, id), nullptr);
    OBJECT_DestroyPool(pool);
    OBJECT_DestroyPool(nullptr);
}

TEST(ObjectPool, WalkFreeAllAndSharedGeneration)
{
    NapCreateInfo ci = {nullptr, 1000, 8};
    ObjectPool *pool = OBJECT_CreatePool(&ci);
    ASSERT_EQ(OBJECT_SetIDGeneration(pool, 0), 0);
    std::vector<NapID> ids;
    for (int i = 0; i < 5; i++) {
        void *o = OBJECT_Alloc(pool);
        OBJECT_SetKeyValue(pool, o, "n", "v");
        ids.push_back(OBJECT_GetID(pool, o));
    }
    // One counter for all slots.
    EXPECT_EQ(ids[0], 0x10001u);
    EXPECT_EQ(ids[1], 0x20002u);

    // The state the callback needs, passed through the walk's user pointer because the lambda
    // captures nothing.
    struct Seen {
        std::vector<NapID> ids;
        int stop_after;
    } seen = {{}, 3};
    auto fn = [](ObjectPool *, NapID id, void *u) {
        auto *s = static_cast<Seen *>(u);
        s->ids.push_back(id);
        // A result other than 0 ends the walk and becomes its return value, so -4 on the third
        // object leaves three ids recorded.
        return static_cast<int>(s->ids.size()) == s->stop_after ? -4 : 0;
    };
    EXPECT_EQ(OBJECT_Walk(pool, fn, &seen), -4);
    EXPECT_EQ(seen.ids, std::vector<NapID>(ids.begin(), ids.begin() + 3));

    // A walker may free what it is given.
    auto del = [](ObjectPool *p, NapID id, void *) {
        // The low bit of the handle is odd for slots 0, 2 and 4, so three of the five objects are
        // freed during the walk.
        if (id & 1) OBJECT_FreeByID(p, id);
        return 0;
    };
    EXPECT_EQ(OBJECT_Walk(pool, del, nullptr), 0);
    EXPECT_EQ(OBJECT_GetCount(pool), 2);  // ids 0x20002 and 0x40004 stay
    EXPECT_NE(OBJECT_GetByID(pool, ids[3]), nullptr);

    OBJECT_FreeAll(pool);
    EXPECT_EQ(OBJECT_GetCount(pool), 0);
    // 0 means that the walk finds no object left after the pool was emptied.
    EXPECT_EQ(OBJECT_GetNextID(pool, 0), 0u);
    OBJECT_DestroyPool(pool);
}
