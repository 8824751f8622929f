#pragma once

// Forward declarations of the interface object model.

namespace Processor {

class RefObject;
class RefObjectPublic;
class Interface;
class MetaClass;
template <class T> class InterfaceMetaClass;
class InterfaceResult;
template <class T> class AutoRef;
template <class T> using ResultRef = AutoRef<T>;
template <class T> class SafeRef;
template <class T> class WeakRef;
class WeakProxy;
class MemberRefBase;
template <class T, int Priority> class MemberRef;
class String;
class Error;
class Variant;
class IfaceFactory;
class ProtectedObject;
class GC;

class Operation;
class Progress;
class ProgressHandler;
class ProgressCommit;
class Commit;
class Batch;
class BatchDummyInterface;
class Messenger;
class Serializer;
class Compare;
class CompareTree;
class Browser;
class BrowserItem;
class Iterator;
class InterfaceIterator;
class IfaceContainer;
class TextInterface;
class ColorInterface;
class IconInterface;

}  // namespace Processor
