#include "containers/linked_list.h"

// ---- TQzDoublyLinkedListObject -------------------------------------------------------------------

TQzDoublyLinkedListObject::~TQzDoublyLinkedListObject() { Unlink(); }

void TQzDoublyLinkedListObject::LinkAfter(TQzDoublyLinkedList& list, TQzDoublyLinkedListObject* reference) {
    Unlink();
    TQzDoublyLinkedList::Guard guard(&list);
    next_ = reference->next_;
    next_->previous_ = this;
    previous_ = reference;
    reference->next_ = this;
    owner_ = &list;
    ++list.count_;
}

void TQzDoublyLinkedListObject::Unlink() {
    TQzDoublyLinkedList* owner = owner_;
    if (owner == nullptr) return;
    TQzDoublyLinkedList::Guard guard(owner);
    if (next_ != nullptr) next_->previous_ = previous_;
    if (previous_ != nullptr) previous_->next_ = next_;
    --owner->count_;
    owner_ = nullptr;
    next_ = nullptr;
    previous_ = nullptr;
}

TQzDoublyLinkedListObject* TQzDoublyLinkedListObject::Next() const {
    TQzDoublyLinkedList::Guard guard(owner_);
    // The tail sentinel is the only linked object without a successor.
    return next_ != nullptr && next_->next_ != nullptr ? next_ : nullptr;
}

TQzDoublyLinkedListObject* TQzDoublyLinkedListObject::Previous() const {
    TQzDoublyLinkedList::Guard guard(owner_);
    return previous_ != nullptr && previous_->previous_ != nullptr ? previous_ : nullptr;
}

// ---- TQzDoublyLinkedList -------------------------------------------------------------------------

TQzDoublyLinkedList::TQzDoublyLinkedList(bool threadSafe)
    : lock_(threadSafe ? std::make_unique<std::recursive_mutex>() : nullptr) {
    head_.next_ = &tail_;
    tail_.previous_ = &head_;
}

TQzDoublyLinkedList::~TQzDoublyLinkedList() { UnlinkAll(); }

void TQzDoublyLinkedList::Lock() const {
    if (lock_) lock_->lock();
}

void TQzDoublyLinkedList::Unlock() const {
    if (lock_) lock_->unlock();
}

void TQzDoublyLinkedList::FreeAll() {
    Guard guard(this);
    while (TQzDoublyLinkedListObject* element = Tail()) delete element;
}

TQzDoublyLinkedListObject* TQzDoublyLinkedList::Head() const {
    Guard guard(this);
    return head_.next_ != &tail_ ? head_.next_ : nullptr;
}

TQzDoublyLinkedListObject* TQzDoublyLinkedList::Tail() const {
    Guard guard(this);
    return tail_.previous_ != &head_ ? tail_.previous_ : nullptr;
}

// Each insertion unlinks the element before it reads its reference: the element may be that very
// reference's neighbour (InsertAtTail of the tail element), whose links change when it leaves.
void TQzDoublyLinkedList::InsertAfter(TQzDoublyLinkedListObject* existing, TQzDoublyLinkedListObject* element) {
    if (element == existing) return;  // already where it is asked to be
    element->Unlink();
    Guard guard(this);
    element->LinkAfter(*this, existing);
}

void TQzDoublyLinkedList::InsertAtHead(TQzDoublyLinkedListObject* element) {
    element->Unlink();
    Guard guard(this);
    element->LinkAfter(*this, &head_);
}

void TQzDoublyLinkedList::InsertAtTail(TQzDoublyLinkedListObject* element) {
    element->Unlink();
    Guard guard(this);
    element->LinkAfter(*this, tail_.previous_);
}

void TQzDoublyLinkedList::InsertBefore(TQzDoublyLinkedListObject* existing, TQzDoublyLinkedListObject* element) {
    if (element == existing) return;
    element->Unlink();
    Guard guard(this);
    element->LinkAfter(*this, existing->previous_);
}

bool TQzDoublyLinkedList::IsEmpty() const {
    Guard guard(this);
    return head_.next_ == &tail_;
}

TQzDoublyLinkedListObject* TQzDoublyLinkedList::Next(const TQzDoublyLinkedListObject* element) const {
    Guard guard(this);
    return element->Next();
}

TQzDoublyLinkedListObject* TQzDoublyLinkedList::Previous(const TQzDoublyLinkedListObject* element) const {
    Guard guard(this);
    return element->Previous();
}

TQzDoublyLinkedListObject* TQzDoublyLinkedList::RemoveFromHead() {
    Guard guard(this);
    TQzDoublyLinkedListObject* element = Head();
    if (element != nullptr) element->Unlink();
    return element;
}

TQzDoublyLinkedListObject* TQzDoublyLinkedList::RemoveFromTail() {
    Guard guard(this);
    TQzDoublyLinkedListObject* element = Tail();
    if (element != nullptr) element->Unlink();
    return element;
}

void TQzDoublyLinkedList::Unlink(TQzDoublyLinkedListObject* element) {
    Guard guard(this);
    element->Unlink();
}

void TQzDoublyLinkedList::UnlinkAll() {
    Guard guard(this);
    while (RemoveFromTail() != nullptr) {
    }
}
