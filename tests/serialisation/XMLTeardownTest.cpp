// Freeing an element tree allocates nothing, whatever its shape: a destructor that needs memory
// ends the process (std::terminate) exactly when memory runs out. The program counts every
// operator new while a tree is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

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
