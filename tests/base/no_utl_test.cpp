/*
 * Tests a store of objects that are found by a unique name as well as by handle. Adding a name
 * gives an object whose handle, name, key/value pairs and numbered properties can then be reached
 * from the object, the handle or the name. Deleting the object must release all of these and free
 * both the name and the slot, which the tests check through later adds and through the leak
 * checker.
 */
#include "base/no_utl.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Capacity 0 leaves the number of objects at the pool's maximum, so no test here fails for lack of
// slots.
NoStore *_store(uint32_t size = 32)
{
    NapCreateInfo ci = {nullptr, 0, size};
    return NO_Create(&ci);
}

}  // namespace

TEST(NamedObjects, NamesAreUniqueAndCaseSensitive)
{
    NoStore *s = _store();
    ASSERT_NE(s, nullptr);
    void *a = NO_Add(s, "admin");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(NO_Add(s, "admin"), nullptr);
    EXPECT_EQ(NO_GetCount(s), 1);
    EXPECT_EQ(NO_Find(s, "admin"), a);
    EXPECT_EQ(NO_Find(s, "Admin"), nullptr);
    void *b = NO_Add(s, "Admin");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(NO_Add(s, ""), nullptr);
    EXPECT_EQ(NO_Add(s, nullptr), nullptr);
    EXPECT_EQ(NO_Add(nullptr, "x"), nullptr);

    EXPECT_STREQ(NO_GetName(a), "admin");
    NapID id = NO_GetID(s, a);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(NO_GetByID(s, id), a);
    EXPECT_EQ(NO_GetIDByName(s, "Admin"), 2u);
    EXPECT_EQ(NO_GetIDByName(s, "nobody"), 0u);
    EXPECT_STREQ(NO_GetNameByID(s, 2), "Admin");
    EXPECT_EQ(NO_AddGetID(s, "admin"), 0u);
    // Handle 3 shows that the refused adds above, duplicates and empty names alike, used up no
    // slot.
    EXPECT_EQ(NO_AddGetID(s, "guest"), 3u);
    NO_Destroy(s);
}

TEST(NamedObjects, AutoNames)
{
    NoStore *s = _store();
    // The name is the prefix followed by the new object's handle in decimal; a null prefix counts
    // as empty. The handle must therefore be known before the name can be entered.
    EXPECT_STREQ(NO_GetName(NO_AddAutoName(s, "abc")), "abc1");
    EXPECT_STREQ(NO_GetName(NO_AddAutoName(s, nullptr)), "2");
    // Handle 4 would name its object "4", which is taken: the new object goes
    // again and its slot is free for the next one.
    ASSERT_NE(NO_Add(s, "4"), nullptr);
    EXPECT_EQ(NO_AddAutoName(s, ""), nullptr);
    EXPECT_EQ(NO_GetCount(s), 3);
    EXPECT_STREQ(NO_GetName(NO_AddAutoName(s, "x")), "x4");
    NO_Destroy(s);
}

TEST(NamedObjects, AutoNameHoldsANegativeHandle)
{
    NoStore *s = _store();
    // Only the top two bits hold the generation, so the first handle is (1 << 62) + 1 =
    // 4611686018427387905.
    ASSERT_EQ(NO_SetIDGeneration(s, 0xC000000000000000ull), 0);
    void *first = NO_AddAutoName(s, "prefix");
    EXPECT_STREQ(NO_GetName(first), "prefix4611686018427387905");
    // Frees slot 0, so the next object reuses it with the next generation.
    NO_Del(s, first);
    // Generation 2 sets the top bit: the handle prints as 19 digits and a sign.
    void *second = NO_AddAutoName(s, "prefix");
    EXPECT_EQ(NO_GetID(s, second), 0x8000000000000001ull);
    EXPECT_STREQ(NO_GetName(second), "prefix-9223372036854775807");
    EXPECT_EQ(NO_Find(s, "prefix-9223372036854775807"), second);
    NO_Destroy(s);
}

TEST(NamedObjects, SortedNameWalk)
{
    NoStore *s = _store();
    for (const char *n : {"m", "b", "Z", "ba", "a"}) ASSERT_NE(NO_Add(s, n), nullptr);
    std::vector<std::string> names;
    for (const char *n = NO_GetNextName(s, nullptr); n; n = NO_GetNextName(s, n)) names.push_back(n);
    // Names sort by byte value, which puts the capital Z before a, and a name before its own
    // extensions, b before ba.
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "b", "ba", "m"}));
    EXPECT_EQ(NO_GetNextName(s, "m"), nullptr);
    EXPECT_STREQ(NO_GetNextName(s, "b"), "ba");

    std::vector<NapID> ids;
    for (NapID id = NO_GetNextID(s, 0); id; id = NO_GetNextID(s, id)) ids.push_back(id);
    // The walk by handle follows the slots, here the order of adding, and not the names.
    EXPECT_EQ(ids, (std::vector<NapID>{1, 2, 3, 4, 5}));
    EXPECT_EQ(NO_GetNextID(nullptr, 0), 0u);
    NO_Destroy(s);
}

TEST(NamedObjects, DeleteTakesPairsAndPropertiesAlong)
{
    NoStore *s = _store(8);
    void *u = NO_Add(s, "user1");
    NapID id = NO_GetID(s, u);
    ASSERT_EQ(NO_SetKeyValue(s, u, "Password", "secret-hash"), 0);
    ASSERT_EQ(NO_SetKeyValueByID(s, id, "type", "a"), 0);
    // Only the address of v is used, as a recognisable property value; v itself is not read.
    int v;
    ASSERT_EQ(NO_SetProperty(u, 2, &v), 0);
    ASSERT_EQ(NO_SetPropertyByID(s, id, 0, &v), 0);
    void *out = nullptr;
    ASSERT_EQ(NO_GetProperty(u, 2, &out), 0);
    EXPECT_EQ(out, &v);
    ASSERT_EQ(NO_GetPropertyByID(s, id, 0, &out), 0);
    EXPECT_EQ(out, &v);
    EXPECT_EQ(NO_GetPropertyByID(s, id + 7, 0, &out), RC_NO_SUCH);
    // Keys ignore case, unlike object names, where admin and Admin are two objects.
    EXPECT_STREQ(NO_GetKeyValue(u, "password"), "secret-hash");
    EXPECT_STREQ(NO_GetKeyValueByID(s, id, "type"), "a");
    EXPECT_STREQ(NO_GetKeyValueByName(s, "user1", "type"), "a");
    EXPECT_EQ(NO_GetKeyValueByName(s, "user2", "type"), nullptr);
    EXPECT_EQ(NO_GetKeyValueByName(s, "user1", "none"), nullptr);

    NO_Del(s, u);  // the leak checker sees whether the pairs and properties went too
    EXPECT_EQ(NO_GetCount(s), 0);
    EXPECT_EQ(NO_Find(s, "user1"), nullptr);
    EXPECT_EQ(NO_GetByID(s, id), nullptr);
    ASSERT_NE(NO_Add(s, "user1"), nullptr);  // the name is free again
    NO_DelByID(s, NO_GetIDByName(s, "user1"));
    EXPECT_EQ(NO_GetCount(s), 0);
    NO_Del(s, nullptr);
    // The object u is already gone, so with a null store the call must return without touching it.
    NO_Del(nullptr, u);

    // Objects left in the store go with it, names and pairs included.
    for (const char *n : {"p", "q"}) NO_SetKeyValue(s, NO_Add(s, n), "k", "v");
    NO_Destroy(s);
    NO_Destroy(nullptr);
}
