// Freeing an element tree or a JSON request allocates nothing, whatever its shape: a destructor
// that needs memory ends the process (std::terminate) exactly when memory runs out. The program
// counts every operator new while a tree is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "serialisation/JsonFunctions.h"
#include "serialisation/SystemXML.h"

// The replacements below pair malloc with free; the compiler only sees new paired with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(std::size_t ASize) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(ASize == 0 ? 1 : ASize)) return block;
  throw std::bad_alloc();
}
void operator delete(void* ABlock) noexcept { std::free(ABlock); }
void operator delete(void* ABlock, std::size_t) noexcept { std::free(ABlock); }

namespace {

// Allocations made while AFree runs.
template <class TFree>
long AllocationsWhile(TFree AFree) {
  gAllocations = 0;
  gCounting = true;
  AFree();
  gCounting = false;
  return gAllocations.load();
}

// A chain ADepth elements deep, each with AWidth leaf children besides the next link.
std::unique_ptr<TXMLElement> BuildTree(int ADepth, int AWidth) {
  auto root = std::make_unique<TXMLElement>("root");
  TXMLElement* tip = root.get();
  for (int level = 0; level < ADepth; ++level) {
    for (int leaf = 0; leaf < AWidth; ++leaf) tip->AddChild("leaf", "text long enough to be on the heap");
    tip = tip->AddChild("link");
  }
  return root;
}

}  // namespace

TEST(XMLTeardown, FreesDeepWideAndMixedTreesWithoutAllocating) {
  struct TShape {
    const char* Name;
    int Depth;
    int Width;
  };
  for (const TShape& shape : {TShape{"deep", 200000, 0}, TShape{"wide", 1, 300000}, TShape{"mixed", 2000, 50}}) {
    SCOPED_TRACE(shape.Name);
    std::unique_ptr<TXMLElement> tree = BuildTree(shape.Depth, shape.Width);
    EXPECT_EQ(AllocationsWhile([&] { tree.reset(); }), 0);
  }
}

TEST(XMLTeardown, ClearAndParsedDocumentsFreeWithoutAllocating) {
  std::string text = "<r>";
  for (int i = 0; i < 100000; ++i) text += "<a><b/><c>x</c></a>";
  text += "</r>";
  auto document = std::make_unique<TXMLDocument>();
  document->Setproperty_Value(text);
  ASSERT_EQ(document->ChildCount(), 100000);
  EXPECT_EQ(AllocationsWhile([&] { document->TXMLElement::Clear(); }), 0);
  EXPECT_EQ(document->ChildCount(), 0);
  document->Setproperty_Value(text);
  EXPECT_EQ(AllocationsWhile([&] { document.reset(); }), 0);
}

TEST(JSONTeardown, ReleasesNestedAndWideValuesWithoutAllocating) {
  // What the library's own teardown frees with a work list: a wide array, objects in arrays in
  // objects, a chain 1,000 deep.
  TJSONObject wide = TJSONObject::array();
  for (int i = 0; i < 100000; ++i)
    wide.push_back(i % 2 ? TJSONObject("text long enough for the heap") : TJSONObject(i));
  TJSONObject mixed = TJSONObject::object();
  for (int i = 0; i < 1000; ++i) {
    TJSONObject item = TJSONObject::object();
    item["list"] = TJSONObject::array({1, "two", TJSONObject::object({{"three", TJSONObject::array()}})});
    mixed[std::to_string(i)] = TJSONObject::array({item, TJSONObject::object()});
  }
  TJSONObject deep = TJSONObject::array();
  TJSONObject* tip = &deep;
  for (int i = 0; i < 1000; ++i) {
    tip->push_back(i);
    tip->push_back(TJSONObject::array());
    tip = &tip->back();
  }
  for (TJSONObject* value : {&wide, &mixed, &deep}) {
    EXPECT_EQ(AllocationsWhile([&] { ReleaseJSONValue(*value); }), 0);
    EXPECT_TRUE(value->is_null());
  }
}
