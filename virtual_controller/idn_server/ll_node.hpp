#pragma once
// Intrusive list node: the next element and a back link to the reference
// that points at this one, so an element unlinks itself in constant time.

template <typename Tag>
struct LLNode {
    LLNode* llNext = nullptr;
    LLNode** llBackLink = nullptr;

    bool isLinked() const { return llBackLink != nullptr; }

    // Links this node first in the list whose head is `*head`.
    void linkFirst(LLNode** head) {
        llNext = *head;
        if (llNext != nullptr) llNext->llBackLink = &llNext;
        *head = this;
        llBackLink = head;
    }
    // Links this node last in the list whose head is `*head`.
    void linkLast(LLNode** head) {
        LLNode** at = head;
        while (*at != nullptr) at = &(*at)->llNext;
        llNext = nullptr;
        *at = this;
        llBackLink = at;
    }
    void unlink() {
        if (llBackLink == nullptr) return;
        *llBackLink = llNext;
        if (llNext != nullptr) llNext->llBackLink = llBackLink;
        llNext = nullptr;
        llBackLink = nullptr;
    }
};

struct ServiceNode {};
struct ConnectionNode {};
struct SessionNode {};
