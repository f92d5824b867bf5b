// The reducer of live events: the one place where a decoded LiveEvent (core/live.ts), whichever
// transport it came by, changes the stores. Every list it changes holds a record once by id
// (through stores/keyed.ts), so the copies of one event that arrive over the gateway, the
// broadcast channels and the REST reply of one's own write leave the lists as one copy would.
// Two counters count arrivals rather than records, repeats included: a conversation's unread
// count and a server's memberCount.
//
// Exports:
//   applyLiveEvent(event)    apply one event to the stores
//   startLiveUpdates()       what the frame runs for a set-up user: the reducer on the event
//                            bus, the gateway following the session, the host's voice
//                            engine events and the automatic idle status; returns stop()
import { get } from 'svelte/store';
import { onLiveEvent, type LiveEvent } from '../core/live';
import { startGatewayLifecycle } from '../core/gateway';
import { user } from '../core/auth';
import {
  addRoomMessage,
  updateRoomMessage,
  removeRoomMessage,
  setRoomReactions,
  setRoomTyping,
  clearRoomTyping,
  setDmTyping,
  clearDmTyping,
  openRoom,
  loadRoomMessages
} from './messages';
import {
  addServerMember,
  removeServerMember,
  addRoom,
  removeRoom,
  updateRoom,
  reorderRooms,
  updateServerMember,
  setRoomParticipant,
  removeRoomParticipant,
  updateMemberStatus,
  activeServerId,
  loadMyServers,
  loadServer,
  loseServer,
  activeServer,
  noteUnreadRoom,
  markRoomRead,
  clearRoomUnread
} from './servers';
import {
  voiceState,
  addVoiceParticipant,
  removeVoiceParticipant,
  setParticipantSpeaking,
  applyEngineRoster,
  applyEngineSpeaking,
  endNativeSession,
  endNativeShare,
  reportEngineError,
  rejoinVoice
} from './voice';
import { applyInputLevel } from './audio';
import { startHostVoiceEvents } from '../core/native';
import { startIdleWatch } from './presence';
import { setFriendStatus, loadFriends, loadFriendRequests, loadBlocks, blockedUserIds } from './friends';
import {
  receiveDirectMessage,
  applyDirectMessageEdit,
  applyDirectMessageDeletion,
  setDirectReactions,
  activeConversationId,
  clearConversationUnread,
  markConversationRead,
  loadConversations,
  loadConversationMessages
} from './dms';

// Loads again everything the interface shows, after the gateway missed events it could not
// replay.
function resync(): void {
  void loadMyServers();
  const serverId = get(activeServerId);
  if (serverId) void loadServer(serverId);
  void loadFriends();
  void loadFriendRequests();
  void loadBlocks();
  void loadConversations();
  const room = get(openRoom);
  if (room) void loadRoomMessages(room.serverId, room.roomId);
  const conversationId = get(activeConversationId);
  if (conversationId) void loadConversationMessages(conversationId);
}

function inVoiceRoom(roomId: string): boolean {
  const current = get(voiceState).roomId;
  return current !== null && current === roomId;
}

export function applyLiveEvent(e: LiveEvent): void {
  switch (e.type) {
    case 'room_message': {
      const m = e.message;
      addRoomMessage(m);
      if (m.userId === get(user)?.id) break;
      // The room's server: named by the message, else the viewed server when the room is its.
      const viewed = get(activeServer);
      const serverId =
        (typeof m.serverId === 'string' && m.serverId) ||
        (viewed?.rooms?.some((r) => r.id === m.roomId) ? viewed.id : null);
      if (!serverId) break;
      if (get(openRoom)?.roomId === m.roomId) markRoomRead(serverId, m.roomId);
      else noteUnreadRoom(serverId, m.roomId, m.mentions?.includes(get(user)?.id ?? '') ? m.id : null);
      break;
    }
    case 'read_state_updated':
      if (e.conversationId) clearConversationUnread(e.conversationId);
      if (e.serverId && e.roomId) clearRoomUnread(e.serverId, e.roomId);
      break;
    case 'room_message_edited':
      updateRoomMessage(e.message);
      break;
    case 'room_message_deleted':
      removeRoomMessage(e.roomId, e.messageId);
      break;
    case 'room_message_reactions':
      setRoomReactions(e.roomId, e.messageId, e.reactions);
      break;
    case 'room_typing':
      // A blocked user's typing is not shown.
      if (e.typing && get(blockedUserIds).has(e.userId)) break;
      if (e.typing) setRoomTyping(e.roomId, e.userId, e.displayName);
      else clearRoomTyping(e.roomId, e.userId);
      break;
    case 'voice_room_user_joined':
      if (e.serverId !== null) setRoomParticipant(e.serverId, e.roomId, e.participant);
      if (inVoiceRoom(e.roomId)) addVoiceParticipant(e.participant);
      break;
    case 'voice_room_user_left':
      if (e.serverId !== null) removeRoomParticipant(e.serverId, e.roomId, e.userId);
      if (inVoiceRoom(e.roomId)) removeVoiceParticipant(e.userId);
      break;
    case 'voice_room_user_speaking':
      if (inVoiceRoom(e.roomId)) setParticipantSpeaking(e.userId, e.speaking);
      break;
    case 'voice_room_rejoin':
      if (inVoiceRoom(e.roomId)) void rejoinVoice(e.roomId);
      break;
    case 'server_member_joined':
      addServerMember(e.serverId, e.member);
      break;
    case 'server_member_left':
      if (e.userId === get(user)?.id) loseServer(e.serverId, 'removed');
      else removeServerMember(e.serverId, e.userId);
      break;
    case 'server_deleted':
      loseServer(e.serverId, 'deleted');
      break;
    case 'server_updated':
      void loadMyServers();
      if (get(activeServerId) === e.serverId) void loadServer(e.serverId);
      break;
    case 'member_status_changed':
      updateMemberStatus(e.serverId, e.userId, e.status);
      break;
    case 'server_room_created':
      addRoom(e.serverId, e.room);
      break;
    case 'server_room_deleted':
      removeRoom(e.serverId, e.roomId);
      break;
    case 'server_room_updated':
      updateRoom(e.serverId, e.room);
      break;
    case 'server_rooms_reordered':
      reorderRooms(e.serverId, e.roomIds);
      break;
    case 'server_member_updated':
      updateServerMember(e.serverId, e.member);
      break;
    case 'server_invite_received':
      console.info('Invite received for server "' + e.serverName + '" from ' + e.fromUsername);
      break;
    case 'friend_status_changed':
      setFriendStatus(e.userId, e.status);
      break;
    case 'friends_changed':
      void loadFriends();
      break;
    case 'friend_requests_changed':
      void loadFriendRequests();
      break;
    case 'dm_message': {
      const m = e.message;
      // Neither one's own messages nor those of the open conversation count as unread.
      const reading = m.conversationId === get(activeConversationId);
      const suppress = reading || m.userId === get(user)?.id;
      receiveDirectMessage(m, suppress);
      if (reading && m.userId !== get(user)?.id) markConversationRead(m.conversationId);
      break;
    }
    case 'dm_message_edited':
      applyDirectMessageEdit(e.message);
      break;
    case 'dm_message_deleted':
      applyDirectMessageDeletion(e.conversationId, e.messageId);
      break;
    case 'dm_message_reactions':
      setDirectReactions(e.conversationId, e.messageId, e.reactions);
      break;
    case 'dm_typing':
      if (e.typing) setDmTyping(e.conversationId, e.userId, e.displayName);
      else clearDmTyping(e.conversationId, e.userId);
      break;
    case 'voice_engine_roster':
      applyEngineRoster(e.participants);
      break;
    case 'voice_engine_speaking':
      applyEngineSpeaking(e.userId, e.speaking);
      break;
    case 'voice_engine_closed':
      void endNativeSession(e.reason);
      break;
    case 'voice_engine_error':
      void reportEngineError(e.message, e.refused);
      break;
    case 'voice_engine_level':
      applyInputLevel(e.level, e.speaking, e.transmitting);
      break;
    case 'voice_engine_share_ended':
      endNativeShare(e.reason);
      break;
    case 'resync':
      resync();
      break;
    default: {
      // A new event type must be handled above: this line does not compile otherwise.
      const unhandled: never = e;
      void unhandled;
    }
  }
}

export function startLiveUpdates(): () => void {
  const off = onLiveEvent(applyLiveEvent);
  const stopGateway = startGatewayLifecycle();
  const stopHostVoice = startHostVoiceEvents();
  const stopIdle = startIdleWatch();
  return () => {
    stopIdle();
    stopHostVoice();
    stopGateway();
    off();
  };
}
