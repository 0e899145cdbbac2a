/*
 * Keeps elements in a doubly linked chain between two sentinel nodes embedded in the list, so
 * splicing never tests for an end. LinkedListNode rewires owner_, next_ and previous_, and
 * LinkedList adds sentinel-aware queries and insertions on top. Each link change holds the owning
 * list's Guard, and the recursive mutex lets list methods call node methods that lock the same
 * list again.
 */
#include "containers/linked_list.h"

namespace vbm::containers {

// ---- LinkedListNode -----------------------------------------------------------------------------

LinkedListNode::~LinkedListNode() {
    // Sentinels have no owner, so their own destruction does nothing here.
    Unlink();
}

void LinkedListNode::LinkAfter(LinkedList& list, LinkedListNode* reference) {
    // Leaving the old list under its own lock only keeps this call from holding two lists' locks;
    // reference needs a successor, so the tail sentinel cannot be one.
    Unlink();
    LinkedList::Guard guard(&list);
    next_ = reference->next_;
    next_->previous_ = this;
    previous_ = reference;
    reference->next_ = this;
    owner_ = &list;
    ++list.count_;
}

void LinkedListNode::Unlink() {
    // Copied because owner_ is cleared below while the guard still holds the list.
    LinkedList* owner = owner_;
    if (owner == nullptr) return;
    LinkedList::Guard guard(owner);
    if (next_ != nullptr) next_->previous_ = previous_;
    if (previous_ != nullptr) previous_->next_ = next_;
    --owner->count_;
    owner_ = nullptr;
    next_ = nullptr;
    previous_ = nullptr;
}

LinkedListNode* LinkedListNode::Next() const {
    LinkedList::Guard guard(owner_);
    // The tail sentinel is the only linked object without a successor.
    return next_ != nullptr && next_->next_ != nullptr ? next_ : nullptr;
}

LinkedListNode* LinkedListNode::Previous() const {
    LinkedList::Guard guard(owner_);
    // Only the head sentinel lacks a predecessor, so it is never returned; an unlinked element
    // gets none without any lock.
    return previous_ != nullptr && previous_->previous_ != nullptr ? previous_ : nullptr;
}

// ---- LinkedList ---------------------------------------------------------------------------------

LinkedList::LinkedList(bool threadSafe) : lock_(threadSafe ? std::make_unique<std::recursive_mutex>() : nullptr) {
    head_.next_ = &tail_;
    tail_.previous_ = &head_;
}

LinkedList::~LinkedList() {
    UnlinkAll();
}

void LinkedList::Lock() const {
    if (lock_) lock_->lock();
}

void LinkedList::Unlock() const {
    if (lock_) lock_->unlock();
}

void LinkedList::FreeAll() {
    // Each delete runs the node destructor, which unlinks the element, so Tail moves towards the
    // head until none is left.
    Guard guard(this);
    while (LinkedListNode* element = Tail()) delete element;
}

LinkedListNode* LinkedList::Head() const {
    Guard guard(this);
    return head_.next_ != &tail_ ? head_.next_ : nullptr;
}

LinkedListNode* LinkedList::Tail() const {
    Guard guard(this);
    return tail_.previous_ != &head_ ? tail_.previous_ : nullptr;
}

// Each insertion unlinks the element before it reads its reference: the element may be that very
// reference's neighbour (InsertAtTail of the tail element), whose links change when it leaves.
void LinkedList::InsertAfter(LinkedListNode* existing, LinkedListNode* element) {
    if (element == existing) return;  // already where it is asked to be
    element->Unlink();
    Guard guard(this);
    element->LinkAfter(*this, existing);
}

void LinkedList::InsertAtHead(LinkedListNode* element) {
    element->Unlink();
    Guard guard(this);
    element->LinkAfter(*this, &head_);
}

void LinkedList::InsertAtTail(LinkedListNode* element) {
    element->Unlink();
    Guard guard(this);
    element->LinkAfter(*this, tail_.previous_);
}

void LinkedList::InsertBefore(LinkedListNode* existing, LinkedListNode* element) {
    if (element == existing) return;
    element->Unlink();
    Guard guard(this);
    // If element stood just before existing, leaving changed existing->previous_: for A,E,X with E
    // inserted before X this reads A, giving A,E,X again.
    element->LinkAfter(*this, existing->previous_);
}

bool LinkedList::IsEmpty() const {
    Guard guard(this);
    return head_.next_ == &tail_;
}

LinkedListNode* LinkedList::Next(const LinkedListNode* element) const {
    Guard guard(this);
    return element->Next();
}

LinkedListNode* LinkedList::Previous(const LinkedListNode* element) const {
    Guard guard(this);
    return element->Previous();
}

LinkedListNode* LinkedList::RemoveFromHead() {
    Guard guard(this);
    // Head and Unlink lock again; the outer guard makes reading and removing one step.
    LinkedListNode* element = Head();
    if (element != nullptr) element->Unlink();
    return element;
}

LinkedListNode* LinkedList::RemoveFromTail() {
    Guard guard(this);
    LinkedListNode* element = Tail();
    if (element != nullptr) element->Unlink();
    return element;
}

void LinkedList::Unlink(LinkedListNode* element) {
    Guard guard(this);
    element->Unlink();
}

void LinkedList::UnlinkAll() {
    Guard guard(this);
    while (RemoveFromTail() != nullptr) {
    }
}

}  // namespace vbm::containers
